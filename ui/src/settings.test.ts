import { describe, expect, it } from 'vitest';
import {
  readBitrate,
  readFormat,
  readLevel,
  readOnboardingDone,
  readOutdir,
  writeLevel,
  type SettingsStore,
} from './settings';

function store(init: Record<string, string> = {}): SettingsStore & { data: Map<string, string> } {
  const data = new Map(Object.entries(init));
  return { data, getItem: (k) => data.get(k) ?? null, setItem: (k, v) => void data.set(k, v) };
}

describe('stored settings', () => {
  it.each([
    [{ tm_level_v1: '25' }, 25],
    [{ tm_level_v1: '100' }, 100],
    [{ tm_level_v1: '0' }, 0],
    [{ tm_level_v1: 'auto' }, null],
    [{ tm_level_v1: '30' }, null],
    [{ tm_level_v1: '' }, null],
    [{ tm_level_v1: 'auto', tm_treatment_v1: 'ai' }, null],
    [{ tm_treatment_v1: 'ai' }, 50],
    [{ tm_treatment_v1: 'master' }, 0],
    [{ tm_treatment_v1: 'other' }, null],
    [{}, null],
  ])('level from %j is %j', (init, level) => {
    expect(readLevel(store(init))).toBe(level);
  });

  it('writes Auto as "auto" and a stop as its decimal text', () => {
    const s = store();
    writeLevel(s, null);
    expect(s.data.get('tm_level_v1')).toBe('auto');
    writeLevel(s, 25);
    expect(s.data.get('tm_level_v1')).toBe('25');
  });

  it('accepts only the formats and bit rates it writes', () => {
    expect(readFormat(store())).toBe('m4a');
    expect(readFormat(store({ tm_format: 'flac' }))).toBe('flac');
    expect(readFormat(store({ tm_format: 'ogg' }))).toBe('m4a');
    expect(readBitrate(store())).toBe(256);
    expect(readBitrate(store({ tm_bitrate: '128' }))).toBe(128);
    expect(readBitrate(store({ tm_bitrate: '160' }))).toBe(256);
  });

  it('reads onboarding and output folder', () => {
    expect(readOnboardingDone(store({ tm_onboarding_v1: 'done' }))).toBe(true);
    expect(readOnboardingDone(store({ tm_onboarding_v1: 'yes' }))).toBe(false);
    expect(readOutdir(store())).toBe(null);
    expect(readOutdir(store({ tm_outdir: '/Users/ann/Export' }))).toBe('/Users/ann/Export');
  });
});
