import { describe, expect, it } from 'vitest';
import { formatByteSize, lastReportLine, maintenanceFigures } from './settings';

describe('settings figures', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1_048_575, '1024.0 KB'],
    [1_048_576, '1.0 MB'],
    [1_572_864, '1.5 MB'],
    [5 * 1024 * 1024 * 1024, '5120.0 MB'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(formatByteSize(bytes)).toBe(text);
  });

  it('shows zeros before the host has answered', () => {
    expect(maintenanceFigures(null).map((f) => `${f.value} ${f.label}`)).toEqual([
      '0 B Private staging',
      '0 Staged files',
      '0 B Restorable backups',
      '0 Backup transactions',
    ]);
  });

  it('writes the last report line', () => {
    expect(
      lastReportLine({ app_version: '0.2.9', inventory_count: 12, history_count: 3 } as Parameters<typeof lastReportLine>[0]),
    ).toBe('Last report: Kestrelbloom 0.2.9 · 12 inventory records · 3 history records.');
  });
});
