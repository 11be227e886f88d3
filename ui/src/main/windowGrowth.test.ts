import { expect, it } from 'vitest';
import { grownHeight } from './useWindowGrowth';

it.each([
  [700, 560, 700],
  [564, 560, null], // gains only 4
  [564.5, 560, 565],
  [1200, 600, 1040], // at most 1040
  [540, 540, null], // a window the user made smaller stays so while its content fits
  [552, 540, 552], // and grows only as far as its content needs
  [500, 900, null], // never shrinks
  [1100, 1040, null],
])('needed %d at height %d asks for %j', (needed, height, want) => {
  expect(grownHeight(needed, { width: 600, height })).toBe(want);
});
