import { expect, it } from 'vitest';
import { grownHeight } from './useWindowGrowth';

it.each([
  [700, 560, 700],
  [564, 560, null], // gains only 4
  [564.5, 560, 565],
  [1200, 600, 1040], // at most 1040
  [400, 540, 560], // at least 560
  [500, 900, null], // never shrinks
  [1100, 1040, null],
])('needed %d at height %d asks for %j', (needed, height, want) => {
  expect(grownHeight(needed, { width: 600, height })).toBe(want);
});
