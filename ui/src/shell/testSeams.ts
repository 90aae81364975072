// Test builds only: page workflows that no view of this build starts by itself yet (the terms
// gate before a folder is connected, a package manifest before an install), so the browser
// tests can run them in the real page. Release builds drop all of it.
import type { AppState } from './appState';
import { failureText } from '../base/bridge';
import { fetchCatalogManifest } from '../catalog/catalogClient';
import { ensureTermsAccepted } from '../terms/termsGate';
import { passesVersionGate, type BlockScope } from '../updates/versionPolicy';
import { loadPart } from '../base/lazyPart';

export interface PageWorkflows {
  ensureTermsAccepted(): Promise<boolean>;
  // The manifest, or the failure's text.
  fetchCatalogManifest(slugOrId: string): Promise<{ ok: unknown } | { error: string }>;
  passesVersionGate(scope: BlockScope): boolean;
  // Another reviewed package while the page still prepares one (the list hides while busy).
  chooseInstallVersion(key: string): Promise<void>;
}

export function exposeTestSeams(app: AppState): void {
  if (!__TEST_BUILD__) return;
  const workflows: PageWorkflows = {
    ensureTermsAccepted: () => ensureTermsAccepted(app),
    fetchCatalogManifest: (slugOrId) =>
      fetchCatalogManifest(app, slugOrId).then(
        (manifest) => ({ ok: manifest }),
        (error: unknown) => ({ error: failureText(error) }),
      ),
    passesVersionGate: (scope) => passesVersionGate(app, scope),
    chooseInstallVersion: async (key) => (await loadPart(() => import('../install/installPage'))).chooseVersion(app, key),
  };
  (window as Window & { __kestrelbloomWorkflows?: PageWorkflows }).__kestrelbloomWorkflows = workflows;
}
