import { describe, expect, it } from 'vitest';
import { handleBounds, handleKey, isFullRange, moveHandle, trimDuration } from './trimRange';

const full = { start: 0, end: 10 };

it('takes a missing or zero duration as 1 s', () => {
  expect(trimDuration({ duration: 12.5, peaks: [] })).toBe(12.5);
  expect(trimDuration({ duration: 0, peaks: [] })).toBe(1);
  expect(trimDuration({ duration: NaN, peaks: [] })).toBe(1);
  expect(trimDuration(null)).toBe(1);
});

describe('moving a handle (dragging)', () => {
  it.each([
    ['start within range', full, 'start', 4, { start: 4, end: 10 }],
    ['start stops 0.3 s before the end', full, 'start', 10, { start: 9.7, end: 10 }],
    ['start not below 0', { start: 3, end: 10 }, 'start', -2, { start: 0, end: 10 }],
    ['end within range', full, 'end', 6, { start: 0, end: 6 }],
    ['end stops 0.3 s after the start', { start: 4, end: 10 }, 'end', 1, { start: 4, end: 4.3 }],
    ['end not past the duration', { start: 4, end: 6 }, 'end', 11, { start: 4, end: 10 }],
  ] as const)('%s', (_name, range, handle, to, want) => {
    expect(moveHandle(range, handle, to, 10)).toEqual(want);
  });

  it('cannot move either handle of a recording shorter than the minimum selection', () => {
    const short = { start: 0, end: 0.2 };
    expect(moveHandle(short, 'start', 0.1, 0.2)).toEqual(short);
    expect(moveHandle(short, 'end', 0.05, 0.2)).toEqual(short);
    expect(handleBounds(short, 'start', 0.2)).toEqual({ min: 0, max: 0 });
    expect(handleBounds(short, 'end', 0.2)).toEqual({ min: 0.2, max: 0.2 });
  });
});

describe('keys on a handle', () => {
  it.each([
    ['End on the start handle', full, 'start', 'End', false, { start: 9.7, end: 10 }],
    [
      'Right past the end on the start handle',
      { start: 9.65, end: 10 },
      'start',
      'ArrowRight',
      false,
      { start: 9.7, end: 10 },
    ],
    ['Shift+Right on the start handle', { start: 2, end: 10 }, 'start', 'ArrowRight', true, { start: 3, end: 10 }],
    ['Left on the start handle', { start: 2, end: 10 }, 'start', 'ArrowLeft', false, { start: 1.9, end: 10 }],
    ['Shift+Left below 0', { start: 0.5, end: 10 }, 'start', 'ArrowLeft', true, { start: 0, end: 10 }],
    ['Home on the start handle', { start: 2, end: 10 }, 'start', 'Home', false, { start: 0, end: 10 }],
    ['Home on the end handle', { start: 2, end: 8 }, 'end', 'Home', false, { start: 2, end: 2.3 }],
    ['End on the end handle', { start: 2, end: 8 }, 'end', 'End', false, { start: 2, end: 10 }],
    ['Left on the end handle', { start: 2, end: 8 }, 'end', 'ArrowLeft', false, { start: 2, end: 7.9 }],
    ['Shift+Right past the duration', { start: 2, end: 9.5 }, 'end', 'ArrowRight', true, { start: 2, end: 10 }],
  ] as const)('%s', (_name, range, handle, key, shift, want) => {
    const got = handleKey(range, handle, key, shift, 10)!;
    expect(got.start).toBeCloseTo(want.start, 9);
    expect(got.end).toBeCloseTo(want.end, 9);
  });

  it('leaves other keys alone', () => {
    for (const key of ['ArrowUp', 'ArrowDown', 'PageUp', 'a', ' ', 'toString']) {
      expect(handleKey(full, 'start', key, false, 10)).toBeNull();
    }
  });
});

it.each([
  [{ start: 0, end: 10 }, true],
  [{ start: 0.03, end: 9.98 }, true],
  [{ start: 0.05, end: 9.95 }, true],
  [{ start: 0.06, end: 10 }, false],
  [{ start: 0, end: 9.94 }, false],
])('isFullRange(%o) of 10 s is %s', (range, want) => {
  expect(isFullRange(range, 10)).toBe(want);
});
