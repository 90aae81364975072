// @vitest-environment happy-dom
// The queue's restore repairs, labels, action rules, retry wait and activity strip.
import { beforeEach, describe, expect, it } from 'vitest';
import { reactive } from 'vue';
import { createAppState, type AppState } from '../shell/appState';
import type { CatalogListing } from '../catalog/catalogClient';
import {
  folderPromptItems,
  installStateLabel,
  isInstallActionDisabled,
  isInterruptedFailure,
  parseStoredQueue,
  queueActivity,
  queueTexts,
  retryWaitMessage,
  type InstallQueueItem,
  type InstallState,
} from './installQueue';
import { ARCHIVE_LAYOUT_REVISION } from '../library/packageModel';

const now = 1_800_000_000_000;

function stored(state: string, extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    id: `echo-${state}`,
    plugin: { id: `echo-${state}`, name: `Echo ${state}`, image: { url: '/images/echo.png' } },
    version: { version: '1.0' },
    state,
    message: 'before',
    createdAt: 1,
    updatedAt: 2,
    downloaded: { staged_path: '/s/a.zip' },
    extracted: { extraction_root: '/s/x', files: ['a.dll'] },
    archiveLayoutRevision: ARCHIVE_LAYOUT_REVISION,
    ...extra,
  };
}

describe('restoring the stored queue', () => {
  it('repairs what a restart interrupted and drops malformed members', () => {
    const list = [
      stored('downloading'),
      stored('verifying'),
      stored('installing'),
      stored('ready', { archiveLayoutRevision: ARCHIVE_LAYOUT_REVISION - 1, plan: {}, destination: {}, inspection: {} }),
      stored('needs-folder', { archiveLayoutRevision: undefined }),
      stored('ready'),
      stored('installed'),
      { ...stored('queued'), createdAt: undefined },
      { ...stored('queued'), plugin: { id: 'x' } },
      'not an item',
      null,
    ];
    const items = parseStoredQueue(JSON.stringify(list), now, ARCHIVE_LAYOUT_REVISION);
    const view = items.map((item) => [item.id, item.state, item.message, item.updatedAt]);
    expect(view).toEqual([
      ['echo-downloading', 'queued', queueTexts.preparationPaused, now],
      ['echo-verifying', 'failed', queueTexts.interrupted, now],
      ['echo-installing', 'failed', queueTexts.interrupted, now],
      ['echo-ready', 'queued', queueTexts.recheckingFormat, now],
      ['echo-needs-folder', 'queued', queueTexts.recheckingFormat, now],
      ['echo-ready', 'ready', 'before', 2],
      ['echo-installed', 'installed', 'before', 2],
    ]);
    // Preparation paused keeps what was staged; an old layout starts again from the download.
    expect(items[0]?.downloaded).toBeDefined();
    expect(items[3]).not.toHaveProperty('downloaded');
    expect(items[3]).not.toHaveProperty('plan');
    expect(items[3]).not.toHaveProperty('extracted');
    expect(items[0]?.plugin.image?.url).toMatch(/^https?:\/\/.+\/images\/echo\.png$/);
  });

  it.each([null, '', 'not json', '{"a":1}', '42'])('%j gives an empty queue', (text) => {
    expect(parseStoredQueue(text, now, ARCHIVE_LAYOUT_REVISION)).toEqual([]);
  });
});

describe('labels and actions', () => {
  let app: AppState;
  beforeEach(() => {
    localStorage.clear();
    app = reactive(createAppState()) as AppState;
  });

  const listing = (fields: Partial<CatalogListing> = {}): CatalogListing => ({
    id: 'echo',
    name: 'Echo',
    formats: ['VST3'],
    versions: [{ installSupport: 'automatic', hasDownload: true, packageHealth: { status: 'verified', automaticInstallAllowed: true } }],
    ...fields,
  });

  const withItem = (state: InstallState, extra: Partial<InstallQueueItem> = {}) => {
    app.installQueue.items = [
      { id: 'echo-1', plugin: listing(), version: {}, state, message: '', createdAt: 1, updatedAt: 1, ...extra },
    ];
  };

  it.each<[InstallState, Partial<InstallQueueItem>, string, boolean]>([
    ['queued', {}, 'Queued', true],
    ['downloading', {}, 'Downloading...', true],
    ['checking', {}, 'Checking...', true],
    ['extracting', {}, 'Preparing…', true],
    ['resolving-destination', {}, 'Preparing…', true],
    ['ready', {}, 'Ready', true],
    ['installing', {}, 'Installing...', true],
    ['verifying', {}, 'Verifying...', true],
    ['installed', {}, 'Installed', true],
    ['needs-folder', {}, 'Choose folder', false],
    ['developer-download', {}, 'Developer download', false],
    ['developer-download', { downloaded: { source_url: '', staged_path: '/s', file_name: 'f', size: 1, sha256: '' } }, 'Installer ready', false],
    ['failed', { message: 'Download returned HTTP 500.' }, 'Retry', false],
    ['failed', { message: queueTexts.interrupted }, 'Review My plugins', false],
    ['cancelled', {}, 'Install plugin', false],
  ])('an item %s %j reads %j (disabled %s)', (state, extra, label, disabled) => {
    withItem(state, extra);
    expect(installStateLabel(app, listing())).toBe(label);
    expect(isInstallActionDisabled(app, listing())).toBe(disabled);
  });

  it.each<[string, Partial<CatalogListing>, string, boolean]>([
    ['an automatic package', {}, 'Install plugin', false],
    ['a verified guided installer', { versions: [{ installSupport: 'guided', hasDownload: true, packageHealth: { status: 'verified', automaticInstallAllowed: false } }] }, 'Get installer', false],
    ['an unavailable package', { versions: [{ installSupport: 'automatic', hasDownload: true, packageHealth: { status: 'unavailable', automaticInstallAllowed: false } }] }, 'Unavailable', true],
    ['a quarantined package', { versions: [{ installSupport: 'automatic', hasDownload: true, packageHealth: { status: 'quarantined', automaticInstallAllowed: false } }] }, 'Paused for review', true],
    ['a package in review', { versions: [{ installSupport: 'automatic', hasDownload: true, packageHealth: { status: 'pending', automaticInstallAllowed: false } }] }, 'Review pending', true],
  ])('without an item, %s reads %j', (_case, fields, label, disabled) => {
    expect(installStateLabel(app, listing(fields))).toBe(label);
    expect(isInstallActionDisabled(app, listing(fields))).toBe(disabled);
  });

  it('counts a scanned plug-in as installed', () => {
    app.libraryScan.inventory = [
      { path: '/p/Echo.vst3', format: 'Vst3', architecture: 'X64', file_size: 1, sha256: 'a', display_name: 'Echo', status: 'recognized', catalog_id: 'echo' },
    ];
    expect(installStateLabel(app, listing())).toBe('Installed');
    expect(isInstallActionDisabled(app, listing())).toBe(true);
  });

  it.each([
    ['failed', 'Installation was interrupted. Review My plugins before retrying.', true],
    ['failed', 'The download was INTERRUPTED.', true],
    ['failed', 'Download returned HTTP 500.', false],
    ['queued', 'interrupted', false],
  ] as const)('%s %j interrupted: %s', (state, message, interrupted) => {
    expect(isInterruptedFailure({ state, message })).toBe(interrupted);
  });

  it.each([
    [3000, 'Please wait 3s before trying this download again.'],
    [2001, 'Please wait 3s before trying this download again.'],
    [2000, 'Please wait 2s before trying this download again.'],
    [1, 'Please wait 1s before trying this download again.'],
  ])('%i ms left reads %j', (left, message) => {
    expect(retryWaitMessage(left)).toBe(message);
  });
});

describe('the activity strip', () => {
  let app: AppState;
  beforeEach(() => {
    localStorage.clear();
    app = reactive(createAppState()) as AppState;
    app.startup.folders = 'loaded';
    app.shell.view = 'library';
  });

  const item = (id: string, state: InstallState, message = ''): InstallQueueItem => ({
    id,
    plugin: { id, name: id.toUpperCase(), formats: ['VST3'] },
    version: {},
    state,
    message,
    createdAt: 1,
    updatedAt: 1,
  });

  it.each<[string, InstallQueueItem[], ReturnType<typeof queueActivity>]>([
    ['nothing', [], null],
    ['an install', [item('a', 'ready'), item('b', 'installing', 'Installing B...')], { tone: 'active', message: 'Installing B...', action: 'View downloads' }],
    ['one ready', [item('a', 'ready'), item('b', 'queued')], { tone: 'ready', message: '1 plugin ready to continue', action: 'Try install' }],
    ['two ready', [item('a', 'ready'), item('b', 'ready')], { tone: 'ready', message: '2 plugins ready to continue', action: 'Try install' }],
    ['preparing', [item('a', 'downloading'), item('b', 'queued')], { tone: 'active', message: 'Preparing 2 plugins…', action: 'View downloads' }],
    ['a folder to choose', [item('a', 'needs-folder'), item('b', 'failed')], { tone: 'ready', message: 'Choose a plugin folder to install A', action: 'Choose folder' }],
    ['one failure', [item('a', 'failed')], { tone: 'attention', message: '1 plugin needs attention', action: 'Review' }],
    ['two to review', [item('a', 'failed'), item('b', 'developer-download')], { tone: 'attention', message: '2 plugins need attention', action: 'Review' }],
  ])('%s', (_case, items, activity) => {
    app.installQueue.items = items;
    expect(queueActivity(app)).toEqual(activity);
  });

  it('stays out of the way of a Discover folder prompt and of the install page showing an item', () => {
    app.installQueue.items = [item('a', 'needs-folder')];
    app.shell.view = 'discover';
    expect(folderPromptItems(app).map((entry) => entry.id)).toEqual(['a']);
    expect(queueActivity(app)).toBeNull();
    app.shell.view = 'install';
    app.installPage.shownQueueItemId = 'a';
    expect(queueActivity(app)).toBeNull();
  });

  it('shows every folder prompt on Downloads and none elsewhere', () => {
    app.installQueue.items = [item('a', 'needs-folder'), item('b', 'needs-folder')];
    app.shell.view = 'downloads';
    expect(folderPromptItems(app)).toHaveLength(2);
    app.shell.view = 'settings';
    expect(folderPromptItems(app)).toHaveLength(0);
  });
});
