// The administrator helper's state and the text of a failure that may have asked for it: the
// queue needs both from the start, while the helper's client loads with its first use.
import { failureText } from '../base/bridge';

export interface ElevatedClientState {
  elevatedOperationRunning: boolean;
}

export function createElevatedClientState(): ElevatedClientState {
  return { elevatedOperationRunning: false };
}

export function errorText(error: unknown): string {
  return failureText(error).replace(/^ELEVATION_REQUIRED:\s*/i, '');
}
