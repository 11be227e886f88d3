import { describe, expect, it } from 'vitest';
import { equaliserDelays, heroBars } from './heroBars';

describe('heroBars', () => {
  it('takes the largest of 6 or 7 consecutive peaks out of 600', () => {
    const peaks = Array.from({ length: 600 }, (_, i) => (i % 7) / 10);
    const bars = heroBars(peaks);
    expect(bars).toHaveLength(96);
    for (let i = 0; i < 96; i++) {
      const from = Math.floor((i * 600) / 96);
      const to = Math.floor(((i + 1) * 600) / 96);
      expect(to - from === 6 || to - from === 7).toBe(true);
      expect(bars[i]).toBeCloseTo(Math.max(0.07, Math.max(...peaks.slice(from, to))), 9);
    }
  });

  it('keeps silent stretches at 7 % and clamps loud ones to 1', () => {
    const bars = heroBars([...Array(300).fill(0), ...Array(300).fill(1.4)]);
    expect(bars[0]).toBe(0.07);
    expect(bars[95]).toBe(1);
    expect(heroBars([-0.5])[10]).toBe(0.5);
  });

  it('repeats the few peaks of a short recording', () => {
    expect(heroBars([0.2, 0.9]).slice(46, 50)).toEqual([0.2, 0.2, 0.9, 0.9]);
  });

  it('draws the placeholder shape without peaks', () => {
    const bars = heroBars(null);
    expect(bars[0]).toBeCloseTo(0.1, 9);
    expect(bars).toEqual(heroBars([]));
    expect(Math.max(...bars)).toBeLessThanOrEqual(0.82);
  });
});

it('equaliser delays step by 0.045 s, written with two decimals', () => {
  const d = equaliserDelays(28);
  expect(d.slice(0, 5)).toEqual(['0.00s', '0.04s', '0.09s', '0.14s', '0.18s']);
  expect(d[27]).toBe('1.21s');
});
