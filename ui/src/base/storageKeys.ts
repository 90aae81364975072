// Every key the page keeps in the web view's local storage. Nothing else spells a key: a
// renamed key would silently forget what users already stored.

export const storageKeys = {
  firstDiscoverShown: 'kestrelbloom.first-discover-shown.v1',
  firstVerifiedPlugin: 'kestrelbloom.first-verified-plugin.v1',
  desktopTerms: 'kestrelbloom.desktop-terms.v1',
  connectedLibraryAgreement: 'kestrelbloom.connected-library-agreement.v1',
  connectedLibraryId: 'kestrelbloom.connected-library-id.v1',
  pendingInstallEvents: 'kestrelbloom.pending-install-events.v1',
  pendingPackageEvents: 'kestrelbloom.pending-package-events.v1',
  pendingLibraryDeletion: 'kestrelbloom.pending-library-deletion.v1',
  librarySnapshotTime: 'kestrelbloom.library-snapshot-time.v1',
  pendingElevatedInstall: 'kestrelbloom.pending-elevated-install.v1',
  formatPriority: 'kestrelbloom.format-priority.v1',
  installQueue: 'kestrelbloom.install-queue.v1',
  pendingPromotionEvents: 'kestrelbloom.pending-promotion-events.v1',
  catalogCacheIndex: 'kestrelbloom.catalog.v1:pages',
} as const;

export type StorageKey = (typeof storageKeys)[keyof typeof storageKeys];

// One key per package that Windows Security blocked: this prefix followed by the package key.
export const securityBlockedPackagePrefix = 'kestrelbloom.security-blocked-packages.v1';

export function securityBlockedPackageKey(packageKey: string): string {
  return securityBlockedPackagePrefix + packageKey;
}

// One cached catalog answer per request URL: this prefix followed by the URL.
export const catalogCachePrefix = 'kestrelbloom.catalog.v1:';

export function catalogCacheKey(requestUrl: string): string {
  return catalogCachePrefix + requestUrl;
}

// Stored values the page recognises.
export const storedValues = {
  shown: 'shown',
  installed: 'installed',
  accepted: 'accepted',
  blocked: 'blocked',
} as const;

// Storage can be missing, full or refused (private modes, quotas); the page then carries on
// with what it has in memory.
function pageStorage(): Storage | undefined {
  try {
    return typeof localStorage === 'undefined' ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

export function readStored(key: string): string | null {
  try {
    return pageStorage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

// Answers whether the value was stored.
export function writeStored(key: string, value: string): boolean {
  const storage = pageStorage();
  if (!storage) return false;
  try {
    storage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function removeStored(key: string): void {
  try {
    pageStorage()?.removeItem(key);
  } catch {
    // Nothing to undo: the key stays as it was.
  }
}

// Every stored key that starts with the prefix, in storage order.
export function storedKeysWithPrefix(prefix: string): string[] {
  const storage = pageStorage();
  if (!storage) return [];
  const keys: string[] = [];
  try {
    for (let index = 0; index < storage.length; index += 1) {
      const key = storage.key(index);
      if (key !== null && key.startsWith(prefix)) keys.push(key);
    }
  } catch {
    return keys;
  }
  return keys;
}
