// What the progress panel shows, computed from the run state and the clock.
import type { RunProgress, WaveformData } from '../records';
import { textFor } from '../text/text';

export interface ProgressInput {
  fileProgress: RunProgress | null;
  runTotal: number;
  fileStartedAt: number;
  runStartedAt: number;
  singleWaveform: WaveformData | null;
}

export interface ProgressValues {
  /** Percent of the current file. */
  pct: number;
  batch: boolean;
  /** Percent of the whole run. */
  overall: number;
  almost: boolean;
  /** Seconds left, or null when there is no estimate. */
  remaining: number | null;
}

/** `now` and the start times are clock times in milliseconds. */
export function progressValues(s: ProgressInput, now: number): ProgressValues {
  const since = (t: number) => (t === 0 ? 0 : (now - t) / 1000);
  const fileSecs = since(s.fileStartedAt);
  const runSecs = since(s.runStartedAt);
  const pct = s.fileProgress?.pct ?? 0;
  const pos = s.fileProgress?.pos ?? 0;
  const batch = s.runTotal > 1;
  const overall = batch ? ((pos + pct / 100) / s.runTotal) * 100 : pct;
  const almost = pct >= 97 && (!batch || pos === s.runTotal - 1);
  const duration = s.singleWaveform?.duration;
  const estimate = typeof duration === 'number' && duration > 0 ? duration * 0.45 + 4 : 0;

  let remaining: number | null = null;
  if (almost) remaining = 0;
  else if (batch) {
    if ((pos > 0 || pct > 12) && runSecs > 5 && overall > 0) remaining = (runSecs * (100 - overall)) / overall;
  } else if (pct > 12 && fileSecs > 5) remaining = (fileSecs * (100 - pct)) / pct;
  else if (estimate > 0) remaining = Math.max(estimate - fileSecs, 5);

  return { pct, batch, overall, almost, remaining };
}

/** "≈ … left" for a number of seconds, in hours and minutes, minutes, or seconds. */
export function remainingText(seconds: number): string {
  const s = Math.max(0, Math.ceil(seconds));
  if (s >= 3600) {
    return textFor('remain.h', { h: Math.floor(s / 3600), m: Math.round((s % 3600) / 60) });
  }
  if (s >= 90) return textFor('remain.m', { m: Math.ceil(s / 60) });
  return textFor('remain.s', { s });
}
