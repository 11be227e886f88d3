import { describe, expect, it } from 'vitest';
import { binCount, levelBins, transitionValues, type SampleBuffer } from './levels';

function buffer(...channels: number[][]): SampleBuffer {
  return {
    length: channels[0].length,
    numberOfChannels: channels.length,
    getChannelData: (c) => Float32Array.from(channels[c]),
  };
}

const constant = (n: number, v: number) => Array<number>(n).fill(v);

describe('levelBins', () => {
  it('maps full scale to 1, −24 dBFS to 0.5 and −48 dBFS or less to 0', () => {
    const minus24 = 10 ** (-24 / 20);
    const minus48 = 10 ** (-48 / 20);
    const levels = levelBins(
      buffer([...constant(4, 1), ...constant(4, minus24), ...constant(4, minus48), ...constant(4, 0)]),
      4,
    );
    expect(levels[0]).toBe(1);
    expect(levels[1]).toBeCloseTo(0.5, 6);
    expect(levels[2]).toBeCloseTo(0, 6);
    expect(levels[3]).toBe(0);
  });

  it('takes the rms over every channel of each share', () => {
    // Bin 0 holds a square of amplitude 0.5 on one channel and silence on the other.
    const left = [0.5, -0.5, 0.5, -0.5, 1, 1];
    const right = [0, 0, 0, 0, 1, 1];
    const [first, second] = levelBins(buffer(left, right), 2);
    // 3 samples of bin 0: floor(0) to floor(3); rms = sqrt((3 × 0.25) / 6).
    const rms = Math.sqrt(0.75 / 6);
    expect(first).toBeCloseTo(1 + (20 * Math.log10(rms + 1e-9)) / 48, 9);
    const rms2 = Math.sqrt((0.25 + 1 + 1 + 0 + 1 + 1) / 6);
    expect(second).toBeCloseTo(1 + (20 * Math.log10(rms2 + 1e-9)) / 48, 9);
  });

  it('splits unequal shares by rounding down and repeats samples when there are fewer than bins', () => {
    // 5 samples into 2 bins: 0..1 and 2..4.
    const levels = levelBins(buffer([1, 1, 0, 0, 0]), 2);
    expect(levels).toEqual([1, 0]);
    const short = levelBins(buffer([1, 0]), 5);
    expect(short).toEqual([1, 1, 1, 0, 0]);
    expect(levelBins(buffer([]), 3)).toEqual([0, 0, 0]);
  });
});

it('fits one bar per 3 CSS pixels, at least one', () => {
  expect([0, 2, 3, 299, 300].map(binCount)).toEqual([1, 1, 1, 99, 100]);
});

describe('transitionValues', () => {
  it('eases out over 180 ms', () => {
    const at = (ms: number) => transitionValues([0, 1], [1, 0], ms);
    expect(at(0)).toEqual({ values: [0, 1], done: false });
    const half = at(90);
    expect(half.values[0]).toBeCloseTo(1 - 0.5 ** 3, 9);
    expect(half.values[1]).toBeCloseTo(0.5 ** 3, 9);
    expect(half.done).toBe(false);
    expect(at(180)).toEqual({ values: [1, 0], done: true });
    expect(at(500)).toEqual({ values: [1, 0], done: true });
  });

  it('ends at once when the bar counts differ', () => {
    expect(transitionValues([0.2], [0.5, 0.5], 10)).toEqual({ values: [0.5, 0.5], done: true });
  });
});
