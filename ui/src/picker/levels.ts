// The before/after player's waveform: loudness bars of a take, the eased
// change from one take's bars to another's, and their drawing.
import { prepareCanvas } from '../waves/canvas';

/** Bars are 2 CSS pixels wide, 1 apart. */
export const BAR_PITCH = 3;
const BAR_WIDTH = 2;
/** The loudness range the bars show, in dB below full scale. */
export const LEVEL_RANGE_DB = 48;
export const TRANSITION_MS = 180;

/** The part of an AudioBuffer the levels read. */
export interface SampleBuffer {
  readonly length: number;
  readonly numberOfChannels: number;
  getChannelData(channel: number): Float32Array;
}

/** How many bars fit a waveform `width` CSS pixels wide (at least one). */
export function binCount(width: number): number {
  return Math.max(1, Math.floor(width / BAR_PITCH));
}

/**
 * The loudness of `bins` equal shares of the buffer, over all channels: 1 at
 * full scale, 0 at −48 dBFS or below. Each bin reads at least one sample, so
 * a buffer shorter than the bin count repeats its samples across bins; an
 * empty buffer reads as silence.
 */
export function levelBins(buffer: SampleBuffer, bins: number): number[] {
  const n = buffer.length;
  const channels = Array.from({ length: buffer.numberOfChannels }, (_, c) => buffer.getChannelData(c));
  const out: number[] = [];
  for (let i = 0; i < bins; i++) {
    const from = Math.floor((i * n) / bins);
    const to = Math.min(n, Math.max(from + 1, Math.floor(((i + 1) * n) / bins)));
    let sum = 0;
    for (const data of channels) {
      for (let j = from; j < to; j++) sum += data[j] * data[j];
    }
    const count = (to - from) * channels.length;
    const rms = count > 0 ? Math.sqrt(sum / count) : 0;
    const value = 1 + (20 * Math.log10(rms + 1e-9)) / LEVEL_RANGE_DB;
    out.push(Math.min(1, Math.max(0, value)));
  }
  return out;
}

/**
 * The bars `elapsedMs` into an eased change from `from` to `target`; done
 * once the change has run its course, or at once when the lengths differ.
 */
export function transitionValues(
  from: readonly number[],
  target: readonly number[],
  elapsedMs: number,
): { values: readonly number[]; done: boolean } {
  if (from.length !== target.length) return { values: target, done: true };
  const k = Math.min(1, Math.max(0, elapsedMs / TRANSITION_MS));
  const e = 1 - (1 - k) ** 3;
  return { values: target.map((t, i) => from[i] + (t - from[i]) * e), done: k >= 1 };
}

function styleColour(element: Element, name: string, fallback: string): string {
  return getComputedStyle(element).getPropertyValue(name).trim() || fallback;
}

/**
 * Draws the bars centred on the canvas, those left of the playhead (a
 * fraction of the width) in the text colour, the rest in the strong border
 * colour.
 */
export function drawLevels(canvas: HTMLCanvasElement, values: readonly number[], playhead: number): void {
  const ready = prepareCanvas(canvas);
  if (!ready) return;
  const { g, width, height } = ready;
  const played = styleColour(canvas, '--text', '#111');
  const ahead = styleColour(canvas, '--border-strong', '#ccc');
  const head = playhead * width;
  values.forEach((v, i) => {
    const x = i * BAR_PITCH;
    const h = Math.max(2, v * height);
    g.fillStyle = x < head ? played : ahead;
    g.fillRect(x, (height - h) / 2, BAR_WIDTH, h);
  });
}
