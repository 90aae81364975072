import { describe, expect, it } from 'vitest';
import { chipClickChooses, chipPointerDown, chipPointerEnd, chipPointerMove, createDiscoverViewState, dragThresholdPx } from './discoverView';

describe('chip strip drag', () => {
  it.each([
    [9, false, null],
    [-9, false, null],
    [10, true, 90],
    [-25, true, 125],
  ])('a move of %i px drags: %s', (distance, drags, scrollLeft) => {
    const drag = createDiscoverViewState().chipDrag;
    chipPointerDown(drag, 1, 0, 200, 100);
    const move = chipPointerMove(drag, 1, 200 + distance);
    expect(move === null ? null : move.scrollLeft).toBe(scrollLeft);
    expect(drag.dragging).toBe(drags);
    expect(chipPointerEnd(drag, 1)).toBe(true);
    // The click that ends a drag only clears the flag.
    expect(chipClickChooses(drag)).toBe(!drags);
    expect(chipClickChooses(drag)).toBe(true);
  });

  it('follows only the pressed primary pointer', () => {
    const drag = createDiscoverViewState().chipDrag;
    chipPointerDown(drag, 1, 2, 0, 0);
    expect(chipPointerMove(drag, 1, 50)).toBeNull();
    chipPointerDown(drag, 1, 0, 0, 0);
    expect(chipPointerMove(drag, 2, 50)).toBeNull();
    expect(chipPointerMove(drag, 1, dragThresholdPx)).toEqual({ scrollLeft: -dragThresholdPx, startedDragging: true });
    expect(chipPointerMove(drag, 1, 20)).toEqual({ scrollLeft: -20, startedDragging: false });
  });
});
