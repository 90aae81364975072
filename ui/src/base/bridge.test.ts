// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from 'vitest';
import { invokeHost, wellFormedArgs, wellFormedText } from './bridge';

describe('well-formed text for the host', () => {
  it.each([
    ['plain', 'plain'],
    ['A\ud800', 'A\ufffd'],
    ['\udc00B', '\ufffdB'],
    ['\ud83c\udfb9 keys', '\ud83c\udfb9 keys'],
    ['\udc00\ud800', '\ufffd\ufffd'],
    ['\ud800\ud800\udc00', '\ufffd\ud800\udc00'],
  ])('%j', (text, expected) => {
    expect(wellFormedText(text)).toBe(expected);
    // JSON.stringify writes what remains without a lone escape the host would refuse.
    expect(JSON.stringify(wellFormedText(text))).not.toMatch(/\\ud[89a-f]/i);
  });

  it('reaches every text of the arguments and leaves other values alone', () => {
    const bytes = new Uint8Array([1, 2]);
    expect(
      wellFormedArgs({ entries: [{ display_name: 'X\ud800', file_size: 3, tags: ['\udfff'] }], confirmed: true, none: null, bytes }),
    ).toEqual({ entries: [{ display_name: 'X\ufffd', file_size: 3, tags: ['\ufffd'] }], confirmed: true, none: null, bytes });
  });
});

describe('invokeHost', () => {
  afterEach(() => {
    delete window.kestrelbloom;
  });

  it('sends well-formed arguments', async () => {
    const sent: string[] = [];
    window.kestrelbloom = {
      invoke: async (_cmd, args) => {
        sent.push(JSON.stringify(args));
        return null;
      },
      listen: async () => async () => undefined,
    };
    await invokeHost('persist_inventory', { entries: [{ display_name: 'Lone \ud800' }] });
    expect(sent).toEqual(['{"entries":[{"display_name":"Lone �"}]}']);
  });
});
