import { describe, expect, it } from 'vitest';
import {
  connectedFolderFor,
  connectedFolders,
  EXTRA_FOLDERS_NOTICE,
  folderChoiceInfo,
  folderDisplayName,
  folderPickerTitle,
  normalizeProfiles,
  otherEnabledFolderOfFormat,
  pathCompareKey,
  previousLocations,
  profilesWithConnectedFolder,
  profilesWithoutFolder,
  profilesWithToggledFolder,
  savedFolderCards,
  type DestinationProfile,
} from './pluginFolders';

function profile(id: string, format: string, path: string, enabled: boolean, preferred = false): DestinationProfile {
  // Hand-edited files may spell formats loosely; the page's rules must cope.
  return { id, name: 'host name', format: format as DestinationProfile['format'], path, enabled, preferred_install: preferred };
}

const suggestions = [
  { format: 'Vst2', path: 'C:\\Users\\a\\Documents\\VSTPlugins', title: 'Suggested VST2 folder', description: 'VST2 text' },
  { format: 'Vst3', path: 'C:\\Program Files\\Common Files\\VST3', title: 'Standard VST3 folder', description: 'VST3 text' },
];

describe('folder texts', () => {
  it.each([
    ['C:/Plugins//VST3/', 'c:\\plugins\\vst3'],
    ['C:\\Plugins\\\\VST3\\\\', 'c:\\plugins\\vst3'],
    ['/home/a/VST3', '\\home\\a\\vst3'],
    ['\\\\server\\share', '\\server\\share'],
  ])('pathCompareKey(%j) is %j', (path, key) => {
    expect(pathCompareKey(path)).toBe(key);
  });

  it.each([
    ['  C:\\Plugins\\VST3\\ ', 'VST3'],
    ['/home/a/clap/', 'clap'],
    ['C:', 'C:'],
    ['\\\\', 'Plugin folder'],
    ['', 'Plugin folder'],
  ])('folderDisplayName(%j) is %j', (path, name) => {
    expect(folderDisplayName(path)).toBe(name);
  });

  it.each([
    ['Vst3', 'Select your VST3 plugin folder'],
    ['clap', 'Select your CLAP plugin folder'],
    ['Custom', 'Select your Custom plugin folder'],
  ])('picker title for %s', (format, title) => {
    expect(folderPickerTitle(format)).toBe(title);
  });
});

describe('normalizeProfiles', () => {
  it('keeps one connected folder per format and says so', () => {
    const folders = { folderNotice: '' };
    const list = normalizeProfiles(
      [
        profile('a', 'Vst3', 'C:\\A', true),
        profile('b', 'VST3', 'C:\\B\\', true, true),
        profile('c', ' vst2 ', 'C:\\C', false),
        profile('d', 'Custom', 'C:\\D', true),
        profile('e', 'Custom', 'C:\\E', true),
      ],
      folders,
    );
    expect(list.map((p) => [p.id, p.format, p.name, p.enabled, p.preferred_install])).toEqual([
      ['a', 'Vst3', 'A', false, false],
      ['b', 'Vst3', 'B', true, true],
      ['c', 'Vst2', 'C', false, true],
      ['d', 'Custom', 'D', true, false],
      ['e', 'Custom', 'E', true, false],
    ]);
    expect(folders.folderNotice).toBe(EXTRA_FOLDERS_NOTICE);
  });

  it.each([
    ['the first enabled', [profile('a', 'Vst3', 'A', false, true), profile('b', 'Vst3', 'B', true), profile('c', 'Vst3', 'C', true)], 'b', true],
    ['the first preferred', [profile('a', 'Vst3', 'A', false), profile('b', 'Vst3', 'B', false, true)], 'b', false],
    ['the first', [profile('a', 'Vst3', 'A', false), profile('b', 'Vst3', 'B', false)], 'a', false],
  ])('keeps %s', (_, given, keeper, notice) => {
    const folders = { folderNotice: '' };
    const list = normalizeProfiles(given, folders);
    expect(list.filter((p) => p.preferred_install).map((p) => p.id)).toEqual([keeper]);
    expect(list.filter((p) => p.enabled).length).toBeLessThanOrEqual(1);
    expect(folders.folderNotice !== '').toBe(notice);
  });

  it('reads an absent preferred flag as false', () => {
    const raw = { id: 'x', name: 'n', format: 'Custom', path: 'C:\\X', enabled: false } as unknown as DestinationProfile;
    expect(normalizeProfiles([raw])[0]?.preferred_install).toBe(false);
  });
});

describe('derived folder lists', () => {
  const profiles = [
    profile('v3', 'Vst3', 'C:\\VST3', false, true),
    profile('old', 'Vst3', 'D:\\Old', false),
    profile('c1', 'Custom', 'E:\\Custom', true),
    profile('c2', 'Custom', 'F:\\Custom', false),
  ];

  it('splits cards from previous locations', () => {
    expect(savedFolderCards(profiles).map((p) => p.id)).toEqual(['v3', 'c1']);
    expect(previousLocations(profiles).map((p) => p.id)).toEqual(['old', 'c2']);
  });

  it('finds the preferred folder of a format even when disconnected', () => {
    expect(connectedFolderFor(profiles, 'VST3')?.id).toBe('v3');
    expect(connectedFolderFor(profiles, 'Clap')).toBeNull();
  });

  it('has no connected folders while the library is inactive', () => {
    expect(connectedFolders(profiles, false)).toEqual([]);
    expect(connectedFolders(profiles, true).map((p) => p.id)).toEqual(['c1']);
  });

  it.each([
    [
      'a connected folder',
      'vst3',
      [profile('a', 'Vst3', 'C:\\Mine', true), profile('b', 'Vst3', 'C:\\Pref', true, true)],
      { path: 'C:\\Pref', defaultPath: 'C:\\Pref', title: 'Your connected VST3 folder', saved: true },
    ],
    ['a suggestion', 'Vst3', [profile('a', 'Vst3', 'C:\\Off', false, true)], { path: suggestions[1]!.path, title: 'Standard VST3 folder', saved: false }],
    ['nothing', 'Clap', [], { path: '', defaultPath: null, title: 'Choose your CLAP folder', saved: false }],
    ['a blank connected path', 'Vst2', [profile('a', 'Vst2', '  ', true, true)], { path: suggestions[0]!.path, saved: false }],
  ])('folderChoiceInfo with %s', (_, format, list, expected) => {
    expect(folderChoiceInfo(format, suggestions, list)).toMatchObject(expected);
  });
});

describe('connecting, toggling and forgetting', () => {
  it('connecting the first folder of an inactive library disconnects the others', () => {
    const saved = [profile('v2', 'Vst2', 'C:\\VST2', true, true), profile('v3', 'Vst3', 'C:\\VST3', true, true)];
    const { profiles, profile: connected } = profilesWithConnectedFolder(saved, false, 'D:\\Clap', 'Clap', false, 1700000000000);
    expect(connected).toEqual({ id: 'clap-1700000000000', name: 'Clap', format: 'Clap', path: 'D:\\Clap', enabled: true, preferred_install: true });
    expect(profiles.map((p) => [p.id, p.enabled, p.preferred_install])).toEqual([
      ['v2', false, true],
      ['v3', false, true],
      ['clap-1700000000000', true, true],
    ]);
    expect(saved[0]?.enabled).toBe(true);
  });

  it('reconnects the same folder by its compare key instead of adding one', () => {
    const saved = [profile('v3', 'Vst3', 'C:\\Plugins\\VST3', false, true), profile('v2', 'Vst2', 'C:\\VST2', true, true)];
    const { profiles, profile: connected } = profilesWithConnectedFolder(saved, true, 'c:/plugins/vst3/', 'Vst3', false, 5);
    expect(connected.id).toBe('v3');
    expect(profiles.map((p) => [p.id, p.enabled, p.preferred_install])).toEqual([
      ['v3', true, true],
      ['v2', true, true],
    ]);
  });

  it('makes the connected folder preferred when asked or when no enabled preferred folder exists', () => {
    const saved = [profile('old', 'Vst3', 'C:\\Old', false, true)];
    const plain = profilesWithConnectedFolder(saved, true, 'C:\\New', 'Vst3', false, 9);
    expect(plain.profiles.map((p) => [p.id, p.preferred_install])).toEqual([
      ['old', false],
      ['vst3-9', true],
    ]);
    const preferred = [profile('cur', 'Vst3', 'C:\\Cur', true, true), profile('other', 'Vst3', 'C:\\Other', false)];
    const again = profilesWithConnectedFolder(preferred, true, 'C:\\Other', 'Vst3', true, 9);
    expect(again.profiles.map((p) => [p.id, p.enabled, p.preferred_install])).toEqual([
      ['cur', true, false],
      ['other', true, true],
    ]);
  });

  it('toggling a folder on makes it the preferred one', () => {
    const saved = [profile('a', 'Vst3', 'A', false, false), profile('b', 'Vst3', 'B', false, true)];
    expect(profilesWithToggledFolder(saved, 'a').map((p) => [p.id, p.enabled, p.preferred_install])).toEqual([
      ['a', true, true],
      ['b', false, false],
    ]);
    expect(profilesWithToggledFolder(saved, 'b').map((p) => [p.id, p.enabled, p.preferred_install])).toEqual([
      ['a', false, false],
      ['b', true, true],
    ]);
    const on = [profile('a', 'Vst3', 'A', true, true)];
    expect(profilesWithToggledFolder(on, 'a')[0]).toMatchObject({ enabled: false, preferred_install: true });
  });

  it('forgetting the preferred folder makes the next folder of that format preferred', () => {
    const saved = [profile('v2', 'Vst2', 'X', false), profile('a', 'Vst3', 'A', true, true), profile('b', 'Vst3', 'B', false), profile('c', 'vst3', 'C', false)];
    expect(profilesWithoutFolder(saved, 'a').map((p) => [p.id, p.preferred_install])).toEqual([
      ['v2', false],
      ['b', true],
      ['c', false],
    ]);
    expect(profilesWithoutFolder(saved, 'b').map((p) => p.id)).toEqual(['v2', 'a', 'c']);
  });

  it('sees another enabled folder of the same format ignoring case', () => {
    const saved = [profile('a', 'Vst3', 'A', true, true), profile('b', 'VST3', 'B', false)];
    expect(otherEnabledFolderOfFormat(saved, saved[1]!)?.id).toBe('a');
    expect(otherEnabledFolderOfFormat(saved, saved[0]!)).toBeNull();
  });
});
