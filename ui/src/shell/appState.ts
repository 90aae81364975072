// The root state of the page: one group per concern, each made by its module, and the wiring
// through which a concern calls one above it. App.vue holds the one reactive instance;
// workflows take it (or the groups they need) as their first argument.
import { markRaw } from 'vue';
import { createCatalogState, type CatalogState } from '../catalog/catalogClient';
import { createDiscoverShelvesState, type DiscoverShelvesState } from '../discover/discoverShelves';
import { createDiscoverViewState, type DiscoverViewState } from '../discover/discoverView';
import { createDiscoveryState, type DiscoveryState } from '../discover/discovery';
import { createElevatedClientState, type ElevatedClientState } from '../install/elevatedClientState';
import { createFolderChangeState, type FolderChangeState } from '../folders/folderChangeState';
import { createInstallPageState, type InstallPageState } from '../install/installPageState';
import { createInstallPipelineState, type InstallPipelineState } from '../install/installPipelineState';
import { createInstallQueueState, type InstallQueueState } from '../install/installQueue';
import { createLibraryScanState, type LibraryScanState } from '../library/libraryScanState';
import { createLibrarySyncState, type LibrarySyncState } from '../library/librarySyncState';
import { createLinkRouterState, type LinkRouterState } from './linkRouter';
import { createPackageBackupsState, type PackageBackupsState } from '../myPlugins/packageBackupsState';
import { createPackageModelState, type PackageModelState } from '../library/packageModel';
import { createPluginFoldersState, type PluginFoldersState } from '../library/pluginFolders';
import { createPromotionsState, type PromotionsState } from '../discover/promotions';
import { createSettingsState, type SettingsState } from '../settings/settings';
import { createShareSetupState, type ShareSetupState } from '../sharing/shareSetupState';
import { createShellState, type ShellState } from './shell';
import { createTermsGateState, type TermsGateState } from '../terms/termsGate';
import { createVersionPolicyState, type VersionPolicyState } from '../updates/versionPolicy';
import { pageWiring, type PageWiring } from './wiring';
import { createStartupState, type StartupState } from '../base/startupState';

export interface AppState {
  shell: ShellState;
  startup: StartupState;
  versionPolicy: VersionPolicyState;
  termsGate: TermsGateState;
  settings: SettingsState;
  linkRouter: LinkRouterState;
  catalog: CatalogState;
  discovery: DiscoveryState;
  promotions: PromotionsState;
  discoverView: DiscoverViewState;
  discoverShelves: DiscoverShelvesState;
  shareSetup: ShareSetupState;
  packageModel: PackageModelState;
  installQueue: InstallQueueState;
  installPipeline: InstallPipelineState;
  installPage: InstallPageState;
  elevated: ElevatedClientState;
  pluginFolders: PluginFoldersState;
  folderChange: FolderChangeState;
  libraryScan: LibraryScanState;
  librarySync: LibrarySyncState;
  packageBackups: PackageBackupsState;
  wiring: PageWiring;
}

export function createAppState(): AppState {
  return {
    shell: createShellState(),
    startup: createStartupState(),
    versionPolicy: createVersionPolicyState(),
    termsGate: createTermsGateState(),
    settings: createSettingsState(),
    linkRouter: createLinkRouterState(),
    catalog: createCatalogState(),
    discovery: createDiscoveryState(),
    promotions: createPromotionsState(),
    discoverView: createDiscoverViewState(),
    discoverShelves: createDiscoverShelvesState(),
    shareSetup: createShareSetupState(),
    packageModel: createPackageModelState(),
    installQueue: createInstallQueueState(),
    installPipeline: createInstallPipelineState(),
    installPage: createInstallPageState(),
    elevated: createElevatedClientState(),
    pluginFolders: createPluginFoldersState(),
    folderChange: createFolderChangeState(),
    libraryScan: createLibraryScanState(),
    librarySync: createLibrarySyncState(),
    packageBackups: createPackageBackupsState(),
    wiring: markRaw(pageWiring),
  };
}
