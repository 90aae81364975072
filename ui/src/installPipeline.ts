// Install pipeline. Minimal so far: the start-up's migration of security-block memory.
import type { AppState } from './appState';

export interface InstallPipelineState {
  securityBlockedPackages: string[];
  installOutcome: string;
}

export function createInstallPipelineState(): InstallPipelineState {
  return { securityBlockedPackages: [], installOutcome: '' };
}

export function migrateSecurityBlocks(_app: AppState): void {}
