// The install pipeline's state and the start-up's migration of the security blocks of earlier
// versions: both needed before the first view, while the pipeline itself loads with its first use.
import type { AppState } from '../shell/appState';
import {
  readStored,
  securityBlockedPackageKey,
  securityBlockedPackagePrefix,
  storedKeysWithPrefix,
  storedValues,
  writeStored,
} from '../base/storageKeys';

// Items whose plan was made by this page; a plan read back from storage is checked against its
// folder once more before anything is copied.
export interface InstallPipelineState {
  plannedThisSession: Set<string>;
}

export function createInstallPipelineState(): InstallPipelineState {
  return { plannedThisSession: new Set() };
}

const HEX_64 = /^[0-9a-f]{64}$/;

// The version's SHA-256 in its stored form, or null when it is not 64 hexadecimal characters.
export function validDigest(value: unknown): string | null {
  const digest = (typeof value === 'string' ? value : '').trim().toLowerCase();
  return HEX_64.test(digest) ? digest : null;
}

export function digestBlockKey(digest: string): string {
  return securityBlockedPackageKey(`sha256:${digest}`);
}

export function migrateSecurityBlocks(_app: AppState): void {
  for (const key of storedKeysWithPrefix(`${securityBlockedPackagePrefix}[`)) {
    if (readStored(key) !== storedValues.blocked) continue;
    let members: unknown;
    try {
      members = JSON.parse(key.slice(securityBlockedPackagePrefix.length));
    } catch {
      continue;
    }
    const digest = Array.isArray(members) ? validDigest(members[2]) : null;
    if (digest) writeStored(digestBlockKey(digest), storedValues.blocked);
  }
}
