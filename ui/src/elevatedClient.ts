// Elevated operation client. Minimal so far: the start-up's notice of an interrupted install.
import type { AppState } from './appState';

export interface ElevatedClientState {
  elevatedOperationRunning: boolean;
}

export function createElevatedClientState(): ElevatedClientState {
  return { elevatedOperationRunning: false };
}

export function announcePendingElevatedInstall(_app: AppState): void {}
