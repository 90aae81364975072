// The Desktop Terms of Use and the first-run flags. Before the program touches a plug-in
// folder the user must have accepted the terms: in the installer (the registry record the
// host reads), earlier in this page, or by an active connected library.
import type { AppState } from '../shell/appState';
import { invokeHost } from '../base/bridge';
import { readStored, storageKeys, storedValues, writeStored } from '../base/storageKeys';

export interface TermsGateState {
  firstDiscoverMode: boolean;
  verifiedPluginSeen: boolean;
  connectedLibraryActive: boolean;
  termsDialogOpen: boolean;
  // Open to ask for agreement, not just to show the text.
  termsDialogAsking: boolean;
  // The gate waiting for the dialog's answer.
  pendingGate: ((agreed: boolean) => void) | null;
}

export function createTermsGateState(): TermsGateState {
  const present = (key: string) => readStored(key) !== null;
  return {
    firstDiscoverMode:
      !present(storageKeys.firstDiscoverShown) &&
      !present(storageKeys.firstVerifiedPlugin) &&
      !present(storageKeys.connectedLibraryAgreement),
    verifiedPluginSeen: present(storageKeys.firstVerifiedPlugin),
    connectedLibraryActive: false,
    termsDialogOpen: false,
    termsDialogAsking: false,
    pendingGate: null,
  };
}

// Leaving Discover ends the first-run mode for the rest of the page's life.
export function endFirstDiscoverMode(app: AppState): void {
  app.termsGate.firstDiscoverMode = false;
}

// The first verified install: remembered for good.
export function markVerifiedPluginSeen(app: AppState): void {
  app.termsGate.verifiedPluginSeen = true;
  app.termsGate.firstDiscoverMode = false;
  writeStored(storageKeys.firstVerifiedPlugin, storedValues.installed);
}

// The terms gate: true when the terms are accepted, asking with the dialog when nothing says so.
// The installer's record is asked afresh on every call.
export async function ensureTermsAccepted(app: AppState): Promise<boolean> {
  const gate = app.termsGate;
  if (gate.connectedLibraryActive) return true;
  if (readStored(storageKeys.desktopTerms) === storedValues.accepted) return true;
  const installerAccepted = await invokeHost<boolean>('accepted_installer_terms').catch(() => false);
  if (installerAccepted === true) return true;
  // A gate still waiting for an earlier dialog is answered no; this call asks now.
  gate.pendingGate?.(false);
  return new Promise<boolean>((resolve) => {
    gate.pendingGate = resolve;
    gate.termsDialogAsking = true;
    gate.termsDialogOpen = true;
  });
}

// Settings' "Terms of Use": the text only, nothing to agree to.
export function showTerms(app: AppState): void {
  if (app.termsGate.termsDialogOpen) return;
  app.termsGate.termsDialogAsking = false;
  app.termsGate.termsDialogOpen = true;
}

export function closeTermsDialog(app: AppState, agreed = false): void {
  const gate = app.termsGate;
  if (agreed && gate.termsDialogAsking) writeStored(storageKeys.desktopTerms, storedValues.accepted);
  gate.termsDialogOpen = false;
  const pending = gate.pendingGate;
  gate.pendingGate = null;
  pending?.(agreed);
  gate.termsDialogAsking = false;
}

export const termsOfUse = `Kestrelbloom for Windows
Desktop Terms of Use
Version 1

1. Using Kestrelbloom
These Desktop Terms of Use apply to the Kestrelbloom desktop manager, its installer, and the services the manager reaches on your behalf. By clicking I Agree, or by installing and using the manager, you accept these terms.

You may use Kestrelbloom on computers that you own or that you manage with permission. Some components of the manager are provided under their own licences; those licences apply to those components alongside these terms.

2. Connected folders and privacy
Connecting a plugin folder authorises Kestrelbloom to scan that folder, to identify the plugins in it, and to refresh that view automatically while the folder stays connected.

When your library is connected, Kestrelbloom sends the maker's service the catalog IDs of plugins it recognised, verified install events, and package outcomes. These reports travel under one random library ID that is kept in the manager's local app data. Kestrelbloom never sends local paths, unrecognised file names, user names, projects, presets, or licence data.

You can stop syncing and ask for the anonymous library record to be deleted at any time under Settings, Connected library. When the service cannot be reached, the deletion is queued and retried. A marker that suppresses further reports for that library ID is retained. Our privacy policy page on the Kestrelbloom website explains the details.

3. Third-party plugins and sources
Plugins belong to their developers and are provided under their developers' licences. A catalog listing grants you no rights in a plugin. Downloads from external sites are subject to those sites' own terms.

Kestrelbloom checks packages against the reviewed catalog, but no check can rule out every defect or risk in third-party software. To report a problem or request a takedown, use the reporting page on the Kestrelbloom website.

4. Installation, updates, and removal
Kestrelbloom installs plugins only into folders you choose. Folders that need administrator rights are changed only after a Windows elevation prompt that you approve, and backups are kept so that managed installs can be undone.

Security updates of the manager may be required before new downloads or installations continue; until such an update is installed, some downloads or listings may be paused. Uninstalling the manager leaves your plugins and the connected-library record in place.

5. Acceptable use and shared setups
Use Kestrelbloom lawfully and do not use it to interfere with the service or with other people's use of it.

Shared setups follow the visibility you choose. They carry references to catalog plugins, never the plugin files themselves.

6. Warranties and liability
Kestrelbloom is provided as is, to the extent permitted by law, without warranties of any kind. To the extent permitted by law, the makers of Kestrelbloom are not liable for losses arising from its use.

Nothing in these terms limits rights that consumer law gives you and that cannot be waived.

7. Changes and contact
These terms may be revised. When they change in a way that matters, the manager asks you to agree again before you continue.

Questions and reports reach us through the reporting page on the Kestrelbloom website.`;
