// The kestrelbloom: link router. Minimal so far: the subscription the start-up makes and the
// router's entry point.
import type { AppState } from './appState';
import type { Unlisten } from './bridge';

export interface LinkRouterState {
  linkGeneration: number;
  parkedLink: string | null;
}

export function createLinkRouterState(): LinkRouterState {
  return { linkGeneration: 0, parkedLink: null };
}

export type NewLinkSubscription = (handler: (urls: string[]) => void) => Promise<Unlisten>;
export type CurrentLinkQuery = () => Promise<string[] | null>;

// Answers the unsubscribe operation, or nothing when subscribing failed.
export async function subscribeToDeepLinks(
  _subscribe: NewLinkSubscription,
  _current: CurrentLinkQuery,
  _onLink: (link: string) => void | Promise<void>,
  _onError: (error: unknown) => void,
): Promise<Unlisten | undefined> {
  return undefined;
}

export async function routeDeepLink(_app: AppState, _link: string, _fromBackup = false): Promise<void> {}
