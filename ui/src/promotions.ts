// Promotions. Minimal so far: the refresh counter and the event flush the shell drives.
import type { AppState } from './appState';

export interface PromotionPlacement {
  placement: string;
  attributionId: string;
  [key: string]: unknown;
}

export interface PromotionsState {
  recommendationPlacements: PromotionPlacement[];
  feedPlacements: PromotionPlacement[];
  refreshCounter: number;
}

export function createPromotionsState(): PromotionsState {
  return { recommendationPlacements: [], feedPlacements: [], refreshCounter: 0 };
}

// Answers true when the queue of promotion events was emptied.
export async function flushPromotionEvents(_app: AppState): Promise<boolean> {
  return true;
}

export function advancePromotionRefresh(app: AppState): void {
  app.promotions.refreshCounter += 1;
}
