import { describe, expect, it } from 'vitest';
import {
  buildInstallEvent,
  buildPackageOutcome,
  buildSnapshot,
  installEventVerdict,
  isLibraryId,
  MAX_QUEUED_REPORTS,
  nextSnapshotTime,
  packageOutcomeVerdict,
  parsePendingDeletions,
  parseReportQueue,
  syncedMessage,
  withInstallEvent,
  withPackageOutcome,
  withoutReport,
  withPendingDeletion,
  type QueuedReport,
} from './librarySync';

const ID = '3f1e5d7a-9b2c-4e8f-a1d0-123456789abc';

describe('library id', () => {
  it.each([
    [ID, true],
    ['A'.repeat(16), true],
    ['A'.repeat(15), false],
    ['A'.repeat(80), true],
    ['A'.repeat(81), false],
    ['abcdefghijklmnop_', false],
    [' abcdefghijklmnop', false],
    [42, false],
  ])('isLibraryId(%j) is %j', (value, ok) => {
    expect(isLibraryId(value)).toBe(ok);
  });
});

describe('snapshots', () => {
  it.each([
    [1000, null, 1000],
    [1000, '1000', 1001],
    [1000, '5000', 5001],
    [1000, 'garbage', 1000],
    [1000, '-7', 1000],
    [1000, ' 999 ', 1000],
  ])('now %d with stored %j gives %d', (now, stored, time) => {
    expect(nextSnapshotTime(now, stored)).toBe(time);
  });

  it('gives two snapshots of one millisecond one millisecond apart', () => {
    const first = nextSnapshotTime(1700000000000, null);
    const second = nextSnapshotTime(1700000000000, String(first));
    expect(second - first).toBe(1);
    expect(buildSnapshot(ID, second, true, []).generatedAt).toBe('2023-11-14T22:13:20.001Z');
  });

  it('sends the distinct catalog ids in character-code order, none when disconnected', () => {
    const inventory = [{ catalog_id: 'b' }, { catalog_id: 'Z' }, { catalog_id: null }, { catalog_id: '' }, { catalog_id: 'b' }, { catalog_id: 'a' }];
    expect(JSON.stringify(buildSnapshot(ID, 0, true, inventory))).toBe(
      `{"schemaVersion":1,"generatedAt":"1970-01-01T00:00:00.000Z","anonymousLibraryId":"${ID}","connected":true,"recognizedPlugins":[{"pluginId":"Z"},{"pluginId":"a"},{"pluginId":"b"}]}`,
    );
    expect(buildSnapshot(ID, 0, false, inventory).recognizedPlugins).toEqual([]);
  });

  it.each([
    [1, true, 'Synced 1 recognized plugin across one connected library'],
    [0, true, 'Synced 0 recognized plugins across one connected library'],
    [3, false, 'No folders connected. Remote library presence has been cleared.'],
  ])('message for %d recognized, connected %j', (count, connected, text) => {
    expect(syncedMessage(count, connected)).toBe(text);
  });
});

describe('report bodies', () => {
  const when = new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 6));

  it('writes install events in the documented order with optional members only when given', () => {
    expect(JSON.stringify(buildInstallEvent(ID, 'synth', 'tx1', when))).toBe(
      `{"schemaVersion":1,"anonymousLibraryId":"${ID}","eventId":"tx1","pluginId":"synth","occurredAt":"2026-01-02T03:04:05.006Z"}`,
    );
    expect(Object.keys(buildInstallEvent(ID, 'synth', 'tx1', when, 'promotion-7', { kind: 'collection' }))).toEqual([
      'schemaVersion',
      'anonymousLibraryId',
      'eventId',
      'pluginId',
      'occurredAt',
      'campaignId',
      'installCohort',
    ]);
  });

  it('writes the package id of an outcome only when the version has one', () => {
    expect(Object.keys(buildPackageOutcome(ID, 'e', 'p', { version: '1.0', packageId: 'pk' }, 'verified', when))).toEqual([
      'schemaVersion',
      'anonymousLibraryId',
      'eventId',
      'pluginId',
      'version',
      'packageId',
      'outcome',
      'occurredAt',
    ]);
    expect('packageId' in buildPackageOutcome(ID, 'e', 'p', { version: '1.0' }, 'verified', when)).toBe(false);
  });
});

describe('report queues', () => {
  const event = (eventId: string, outcome?: string): QueuedReport => ({ eventId, ...(outcome ? { outcome } : {}) });

  it.each([
    [null, []],
    ['not json', []],
    ['{"eventId":"a"}', []],
    ['[{"eventId":"a"},{"eventId":3},"x",null,[],{"other":1},{"eventId":"b"}]', ['a', 'b']],
  ])('reads the stored queue %j', (text, ids) => {
    expect(parseReportQueue(text).map((item) => item.eventId)).toEqual(ids);
  });

  it('stores the same install event once', () => {
    const queue = withInstallEvent(withInstallEvent([], event('tx')), event('tx'));
    expect(queue.map((item) => item.eventId)).toEqual(['tx']);
  });

  it('puts a Windows Security outcome first and appends the others', () => {
    let queue: QueuedReport[] = [];
    for (const id of ['1', '2', '3']) queue = withPackageOutcome(queue, event(id, 'verified'));
    queue = withPackageOutcome(queue, event('ws', 'windows-security-download'));
    expect(queue.map((item) => item.eventId)).toEqual(['ws', '1', '2', '3']);
  });

  it('caps each queue, keeping the newest report', () => {
    const full = Array.from({ length: MAX_QUEUED_REPORTS }, (_, index) => event(`e${index}`, 'verified'));
    const events = withInstallEvent(full, event('new'));
    expect(events).toHaveLength(MAX_QUEUED_REPORTS);
    expect(events[0]?.eventId).toBe('e1');
    expect(events.at(-1)?.eventId).toBe('new');
    const outcomes = withPackageOutcome(full, event('ws', 'windows-security-removed'));
    expect(outcomes).toHaveLength(MAX_QUEUED_REPORTS);
    expect(outcomes[0]?.eventId).toBe('ws');
    expect(withPackageOutcome(full, event('late', 'verified')).at(-1)?.eventId).toBe('late');
  });

  it('removes every copy of a delivered report', () => {
    expect(withoutReport([event('a'), event('b'), event('a')], 'a').map((item) => item.eventId)).toEqual(['b']);
  });

  it.each([
    [200, 'delivered', 'delivered'],
    [204, 'delivered', 'delivered'],
    [400, 'rejected', 'rejected'],
    [404, 'rejected', 'retry'],
    [409, 'rejected', 'retry'],
    [408, 'retry', 'retry'],
    [429, 'retry', 'retry'],
    [500, 'retry', 'retry'],
    [503, 'retry', 'retry'],
    [302, 'retry', 'retry'],
  ])('status %d: install event %s, package outcome %s', (status, eventVerdict, outcomeVerdict) => {
    expect(installEventVerdict(status)).toBe(eventVerdict);
    expect(packageOutcomeVerdict(status)).toBe(outcomeVerdict);
  });
});

describe('pending deletions', () => {
  it.each([
    [null, []],
    [`["${ID}","short","${ID}",7]`, [ID]],
    [`"${ID}"`, [ID]],
    [ID, [ID]],
    ['1234567890123456', ['1234567890123456']],
    ['{"id":1}', []],
  ])('reads %j', (text, ids) => {
    expect(parsePendingDeletions(text)).toEqual(ids);
  });

  it('adds an id once', () => {
    expect(withPendingDeletion(withPendingDeletion([], ID), ID)).toEqual([ID]);
  });
});
