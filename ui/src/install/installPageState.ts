// The install page's state and what leaving its view takes: made with the root state at the
// start, while the page's workflows load with the page or its first use.
import { markRaw } from 'vue';
import type { AppState } from '../shell/appState';
import type { CatalogListing } from '../catalog/catalogClient';
import type { DestinationProfile } from '../base/hostRecords';
import type { InstallationPlan } from './installPipeline';
import type { StagedPackage } from '../library/libraryScan';
import type {
  ArchiveExtraction,
  ArchiveInspection,
  CatalogManifest,
  InstallationVerification,
  InstallExecution,
  PageFormat,
} from '../library/packageModel';

// The install page's own install and the success notice after any install.
export interface PageInstallStatus {
  pluginId: string;
  pluginName: string;
  state: 'installing' | 'installed' | 'failed';
  message: string;
}

export interface FormatChoice {
  format: PageFormat;
  path: string;
  profile: DestinationProfile | null;
  profiles: DestinationProfile[];
  selected: boolean;
  plan: InstallationPlan | null;
}

export interface PageInstallResult {
  format: string;
  execution: InstallExecution;
  verification: InstallationVerification;
}

export interface PageNotice {
  title: string;
  message: string;
  retry: boolean;
}

export type PreparationStage = 'approval' | 'download' | 'inspect' | 'prepare';
export type PostInstallLibraryView = 'connecting' | 'failed';

// What the page keeps outside reactive state: promises and a timer are not shown.
export interface InstallPageBookkeeping {
  // The library refresh whose outcome the page awaits after a first install.
  awaitedRefresh: Promise<boolean> | null;
  noticeTimer: ReturnType<typeof setTimeout> | null;
}

export interface InstallPageState {
  manifest: CatalogManifest | null;
  listing: CatalogListing | null;
  selectedVersionKey: string;
  fromBackup: boolean;
  campaign: string | null;
  // A plug-in link is being routed to the page.
  loading: boolean;
  busy: boolean;
  stage: PreparationStage;
  notice: PageNotice | null;
  error: string;
  stagedPackage: StagedPackage | null;
  archivePath: string;
  inspection: ArchiveInspection | null;
  extraction: ArchiveExtraction | null;
  choices: FormatChoice[];
  results: PageInstallResult[];
  installStatus: PageInstallStatus | null;
  // The page's own install runs.
  installRunning: boolean;
  generation: number;
  // Id of the install queue item the page shows, or null.
  shownQueueItemId: string | null;
  libraryView: PostInstallLibraryView | null;
  libraryViewGeneration: number;
  book: InstallPageBookkeeping;
}

export function createInstallPageState(): InstallPageState {
  return {
    manifest: null,
    listing: null,
    selectedVersionKey: '',
    fromBackup: false,
    campaign: null,
    loading: false,
    busy: false,
    stage: 'approval',
    notice: null,
    error: '',
    stagedPackage: null,
    archivePath: '',
    inspection: null,
    extraction: null,
    choices: [],
    results: [],
    installStatus: null,
    installRunning: false,
    generation: 0,
    shownQueueItemId: null,
    libraryView: null,
    libraryViewGeneration: 0,
    book: markRaw({ awaitedRefresh: null, noticeTimer: null }),
  };
}

export function clearInstallNoticeTimer(app: AppState): void {
  const book = app.installPage.book;
  if (book.noticeTimer !== null) clearTimeout(book.noticeTimer);
  book.noticeTimer = null;
}

export function endLibraryView(app: AppState): void {
  const state = app.installPage;
  state.libraryViewGeneration += 1;
  state.libraryView = null;
}

// Leaving the install view forgets its queue item and the step after a first install.
export function leaveInstallPage(app: AppState): void {
  app.installPage.shownQueueItemId = null;
  endLibraryView(app);
}

