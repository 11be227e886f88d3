import { expect, it } from 'vitest';
import { fileItem } from '../paths';
import { initialState, type MainState } from '../main/state';
import { requestTrim } from './runController';

const base = initialState({ getItem: () => null, setItem: () => {} });
const wave = { duration: 10, peaks: [1] };

function s(patch: Partial<MainState>): MainState {
  return { ...base, fileList: [fileItem('/m/a.wav')], singleWaveform: wave, ...patch };
}

it.each([
  ['full range', { start: 0, end: 10 }, null],
  ['within 0.05 s of both ends', { start: 0.04, end: 9.96 }, null],
  ['start at 0.06 s', { start: 0.06, end: 10 }, { start: 0.06, end: 10 }],
  ['end 0.06 s short', { start: 0, end: 9.94 }, { start: 0, end: 9.94 }],
])('%s', (_name, trimSelection, want) => {
  expect(requestTrim(s({ trimSelection }))).toEqual(want);
});

it('sends no trim for several files or an unknown waveform', () => {
  const cut = { start: 2, end: 5 };
  expect(requestTrim(s({ trimSelection: cut, fileList: [fileItem('/m/a.wav'), fileItem('/m/b.wav')] }))).toBeNull();
  expect(requestTrim(s({ trimSelection: cut, singleWaveform: null }))).toBeNull();
  expect(requestTrim(s({ trimSelection: null }))).toBeNull();
});
