import { describe, expect, it } from 'vitest';
import { progressValues, remainingText, type ProgressInput } from './progress';

const T0 = 1_000_000;

function input(patch: Partial<ProgressInput>): ProgressInput {
  return { fileProgress: null, runTotal: 1, fileStartedAt: T0, runStartedAt: T0, singleWaveform: null, ...patch };
}
const at = (pct: number, pos = 0) => ({ pct, stage: 'restoring', path: '/a.wav', pos });

describe('remainingText', () => {
  it.each([
    [89.2, '≈ 2 min left'],
    [89, '≈ 89 s left'],
    [3630, '≈ 1 h 1 min left'],
    [3600 + 29, '≈ 1 h 0 min left'],
    [7199.5, '≈ 2 h 0 min left'],
    [90, '≈ 2 min left'],
    [0.2, '≈ 1 s left'],
    [-4, '≈ 0 s left'],
  ])('%d s reads %s', (secs, text) => {
    expect(remainingText(secs)).toBe(text);
  });
});

describe('progressValues', () => {
  const minute = { duration: 60, peaks: [] };

  it('estimates a single recording from its length before progress passes 12 %', () => {
    for (const elapsed of [0, 10, 20, 26, 40]) {
      const v = progressValues(input({ fileProgress: at(8), singleWaveform: minute }), T0 + elapsed * 1000);
      expect(v.remaining).toBeCloseTo(Math.max(31 - elapsed, 5), 9);
    }
  });

  it('extrapolates a single file from its own rate once past 12 % and 5 s', () => {
    const v = progressValues(input({ fileProgress: at(25), singleWaveform: minute }), T0 + 10_000);
    expect(v.remaining).toBeCloseTo(30, 9);
    expect(v.overall).toBe(25);
  });

  it('has no estimate without a known length or progress', () => {
    expect(progressValues(input({ fileProgress: at(5) }), T0 + 3000).remaining).toBeNull();
    expect(progressValues(input({}), T0).pct).toBe(0);
  });

  it('computes the overall share of a batch and extrapolates the run', () => {
    const v = progressValues(input({ runTotal: 3, fileProgress: at(40, 1) }), T0 + 14_000);
    expect(v.overall).toBeCloseTo(46.667, 3);
    expect(Math.round(v.overall)).toBe(47);
    expect(v.batch).toBe(true);
    expect(v.remaining).toBeCloseTo((14 * (100 - v.overall)) / v.overall, 9);
    // The first file before 12 %: no estimate, even with a known length.
    expect(
      progressValues(input({ runTotal: 3, fileProgress: at(10), singleWaveform: minute }), T0 + 9000).remaining,
    ).toBeNull();
    // Within the run's first 5 s: none either.
    expect(progressValues(input({ runTotal: 3, fileProgress: at(50, 1) }), T0 + 4000).remaining).toBeNull();
  });

  it('says almost done at 97 % of the last file only', () => {
    expect(progressValues(input({ fileProgress: at(97) }), T0).almost).toBe(true);
    expect(progressValues(input({ runTotal: 2, fileProgress: at(99, 0) }), T0 + 9000).almost).toBe(false);
    const last = progressValues(input({ runTotal: 2, fileProgress: at(98, 1) }), T0 + 9000);
    expect([last.almost, last.remaining]).toEqual([true, 0]);
  });

  it('treats an unset start time as no time elapsed', () => {
    expect(progressValues(input({ fileStartedAt: 0, runStartedAt: 0, fileProgress: at(50) }), T0).remaining).toBeNull();
  });
});
