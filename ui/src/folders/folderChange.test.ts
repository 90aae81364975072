import { describe, expect, it } from 'vitest';
import {
  appliedNotice,
  initialMode,
  interruptedMovePlanId,
  moveOptionDetail,
  pickerTitle,
  primaryLabel,
  recordsInFolder,
  type FolderChangeResult,
} from './folderChange';
import type { InstallationRecord } from '../base/hostRecords';

function result(change: Partial<FolderChangeResult> = {}): FolderChangeResult {
  return { profiles: [], moved_files: 3, retained_source_files: 0, source_retained: false, warnings: [], ...change };
}

describe('the notice after a change', () => {
  it.each<[string, Parameters<typeof appliedNotice>, string]>([
    [
      'files moved, nothing left behind',
      ['move-managed', result({ warnings: ['Close your DAW.', 'Second.'] }), false],
      'New install folder saved. 3 recorded files were brought to the new folder. Close your DAW. Second. Update your DAW’s plugin folders and rescan.',
    ],
    [
      'files moved, some left in the old folder',
      ['move-managed', result({ moved_files: 1, source_retained: true, warnings: ['W.'] }), false],
      'New install folder saved. 1 recorded files were brought to the new folder. Files left in the original location were not moved; keep that location in your DAW’s search paths if you still use them. W. Update your DAW’s plugin folders and rescan.',
    ],
    [
      'moved by the administrator helper',
      ['move-managed', result({ moved_files: 0 }), true],
      'New install folder saved. Windows completed the requested move. Any files remaining in the original location were left there; keep that location in your DAW’s search paths if you still use them.  Update your DAW’s plugin folders and rescan.',
    ],
    [
      'future installs only',
      ['future-only', result({ moved_files: 0, warnings: ['ignored'] }), false],
      'New install folder saved. Existing plugin files were left untouched. Keep the old location in your DAW’s search paths if you still use those plugins. You can switch back from Previous locations.',
    ],
  ])('%s', (_name, args, notice) => {
    expect(appliedNotice(...args)).toBe(notice);
  });
});

describe('the dialog texts', () => {
  it.each([
    [{ can_move: true, file_count: 4 }, 'move-managed'],
    [{ can_move: true, file_count: 0 }, 'future-only'],
    [{ can_move: false, file_count: 4 }, 'future-only'],
  ] as const)('a plan %j opens in %s', (plan, mode) => {
    expect(initialMode(plan)).toBe(mode);
  });

  it.each([
    [1, 2, 'Move 1 plugin · 2 recorded files, including supporting files. Other plugins stay in their current location.'],
    [3, 9, 'Move 3 plugins · 9 recorded files, including supporting files. Other plugins stay in their current location.'],
    [0, 0, 'Move 0 plugins · 0 recorded files, including supporting files. Other plugins stay in their current location.'],
  ])('%i plug-ins with %i files', (count, files, text) => {
    const plugins = Array.from({ length: count }, (_, index) => ({ plugin_id: `p${index}`, name: `P${index}`, file_count: 1 }));
    expect(moveOptionDetail({ plugins, file_count: files })).toBe(text);
  });

  it.each([
    ['move-managed', false, '', 'Move plugins and change folder'],
    ['future-only', false, 'ignored while idle', 'Change folder only'],
    ['move-managed', true, '', 'Changing folder…'],
    ['future-only', true, 'Preparing restore package for Vintage Delay…', 'Preparing restore package for Vintage Delay…'],
  ] as const)('%s, busy %s, label %j reads %j', (mode, busy, label, text) => {
    expect(primaryLabel(mode, busy, label)).toBe(text);
  });

  it('names the format of the picker in capitals', () => {
    expect(pickerTitle('Vst3')).toBe('Choose the new VST3 folder');
  });
});

describe('records in the old folder', () => {
  const base: Omit<InstallationRecord, 'transaction_id' | 'destination_root'> = {
    plugin_id: 'vintage-delay',
    plugin_name: 'Vintage Delay',
    created_at: 1,
    copied: ['a.vst3'],
    skipped: [],
    backed_up: [],
    conflict_policy: 'skip',
    status: 'completed',
  };
  const history: InstallationRecord[] = [
    { ...base, transaction_id: 'same', destination_root: 'C:\\VST3' },
    { ...base, transaction_id: 'below', destination_root: 'c:/vst3/Vendor/' },
    { ...base, transaction_id: 'sibling', destination_root: 'C:\\VST3 Extra' },
    { ...base, transaction_id: 'undone', destination_root: 'C:\\VST3', status: 'undone' },
    { ...base, transaction_id: 'other', destination_root: 'C:\\VST3', plugin_id: 'glass-reverb' },
  ];

  it('takes the completed records of the plug-in in the folder and below it, not a sibling folder', () => {
    expect(recordsInFolder(history, 'vintage-delay', 'C:\\VST3\\').map((item) => item.transaction_id)).toEqual(['same', 'below']);
  });
});

describe('an interrupted move the helper must finish', () => {
  const id = '0123456789abcdef0123456789abcdef';
  const sentence = (code: string) =>
    `${code}The folder move ${id} from C:\\Plugins\\VST3 to C:\\Program Files\\Common Files\\VST3 was interrupted, and only Windows administrator permission can finish or undo it. No file was removed.`;

  it.each([
    ['with the code', sentence('ELEVATION_REQUIRED: '), id],
    ['without the code', sentence(''), id],
    ['an upper-case plan id', sentence('').replace(id, id.toUpperCase()), null],
    ['a short plan id', sentence('').replace(id, 'abc'), null],
    ['another refusal', 'ELEVATION_REQUIRED: This folder change needs Windows administrator permission.', null],
    ['no error', '', null],
  ])('%s', (_name, text, planId) => {
    expect(interruptedMovePlanId(text)).toBe(planId);
  });
});
