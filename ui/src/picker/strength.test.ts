import { describe, expect, it } from 'vitest';
import type { Analysis, Listen, Take } from '../records';
import { afterTake, changeSummary, recommendedStop, selectedStop, snapStrength, verdictFor } from './strength';

function analysis(recommendedStrength: number, reasons: string[], sampleRate = 48000): Analysis {
  return {
    recommendedStrength,
    quality: 'balanced',
    confidence: 0.8,
    reasons,
    envelopeSimilarity: null,
    clippingRatio: null,
    highBandRatio: null,
    spectralFlatness: null,
    frameDynamicDb: null,
    sampleRate,
    snrDb: null,
    listen: null,
  };
}

const take = (name: string, gainDb: number | null = null, noiseDb: number | null = null): Take => ({
  path: `/tmp/l/1_${name}.wav`,
  gainDb,
  noiseDb,
});

it.each([
  [-5, 0],
  [0, 0],
  [1, 25],
  [49.9, 25],
  [50, 50],
  [99.9, 50],
  [100, 100],
  [130, 100],
])('snapStrength(%d) = %d', (r, stop) => {
  expect(snapStrength(r)).toBe(stop);
});

describe('verdictFor', () => {
  it.each([
    ['noise at 50', analysis(50, ['noise']), 'warn', 'noise'],
    ['noise at 100', analysis(100, ['noise']), 'bad', 'noiseHeavy'],
    ['phone bandwidth', analysis(50, ['bandwidth'], 16000), 'bad', 'phone'],
    ['dull at 44.1 kHz', analysis(50, ['bandwidth'], 44100), 'warn', 'dull'],
    ['clean with uneven levels, noise listed too', analysis(0, ['noise', 'levels']), 'good', 'cleanLevels'],
    ['clean', analysis(0, ['preserve']), 'good', 'clean'],
    ['no speech wins over everything', analysis(100, ['nospeech']), 'warn', 'noSpeech'],
    ['clipping before noise', analysis(50, ['noise', 'clipping']), 'warn', 'clipping'],
    ['heavy clipping', analysis(100, ['clipping']), 'bad', 'clipping'],
    ['noise before bandwidth', analysis(50, ['noise', 'bandwidth'], 8000), 'warn', 'noise'],
    ['restoration only', analysis(50, ['restoration']), 'warn', 'detail'],
  ])('%s', (_name, a, tone, key) => {
    expect(verdictFor(a)).toEqual({ tone, key });
  });
});

describe('stops', () => {
  it('recommends only for a finished analysis and falls back to 0 without one', () => {
    const a = analysis(100, ['noise']);
    expect(recommendedStop('ready', a)).toBe(100);
    expect(recommendedStop('listening', a)).toBeNull();
    expect(recommendedStop('failed', null)).toBeNull();
    expect(selectedStop(null, 100)).toBe(100);
    expect(selectedStop(25, 100)).toBe(25);
    expect(selectedStop(null, null)).toBe(0);
  });

  it('hears the stop of the selection, or the Auto take when the set has one', () => {
    const stops = [take('stop0'), take('stop25'), take('stop50'), take('stop100')];
    const listen: Listen = { start: 0, before: '/tmp/l/1_before.wav', stops, auto: null };
    expect(afterTake(listen, null, 50)).toBe(stops[2]);
    expect(afterTake(listen, 25, 25)).toBe(stops[1]);
    expect(afterTake(listen, 100, 100)).toBe(stops[3]);
    const auto = take('auto');
    expect(afterTake({ ...listen, auto }, null, 50)).toBe(auto);
    expect(afterTake({ ...listen, auto }, 0, 0)).toBe(stops[0]);
    expect(afterTake(null, 0, 0)).toBeNull();
    expect(afterTake({ ...listen, stops: [] }, 0, 0)).toBeNull();
  });
});

describe('changeSummary', () => {
  it.each([
    ['louder, rounded half up', take('s', 2.5, -6), true, 'Volume +3 dB · Background −6 dB'],
    [
      'a tenth quieter is the same; 6.5 dB less background is 7',
      take('s', -0.4, -6.5),
      true,
      'Volume was already right · Background −7 dB',
    ],
    ['half a dB quieter rounds up to 0', take('s', -0.5, null), true, 'Volume was already right'],
    ['one and a half quieter rounds to −1', take('s', -1.5, null), true, 'Volume −1 dB'],
    ['quieter', take('s', -4.6, null), true, 'Volume −5 dB'],
    ['no background part untreated', take('s', 3, -10), false, 'Volume +3 dB'],
    ['too little noise removed', take('s', 0.5, -1.4), true, 'Volume +1 dB · No noise to remove'],
    ['background 1.5 dB rounds to 2', take('s', null, -1.5), true, 'Background −2 dB'],
    ['nothing measured', take('s', null, null), true, ''],
  ])('%s', (_name, t, treated, text) => {
    expect(changeSummary(t, treated)).toBe(text);
  });
});
