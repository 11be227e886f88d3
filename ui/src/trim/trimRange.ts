// The rules of the trim selection: seconds of the source recording, at least
// MIN_SELECTION long wherever the recording allows it.
import type { TrimRange, WaveformData } from '../records';

export const MIN_SELECTION = 0.3;
/** A selection this close to both ends is no trim at all. */
const FULL_RANGE_SLACK = 0.05;

export type Handle = 'start' | 'end';

/** The recording's length in seconds; 1 when unknown or 0, so positions stay finite. */
export function trimDuration(waveform: WaveformData | null | undefined): number {
  const d = waveform?.duration;
  return typeof d === 'number' && Number.isFinite(d) && d > 0 ? d : 1;
}

/** The values a handle may take with the other one where it is. */
export function handleBounds(range: TrimRange, handle: Handle, duration: number): { min: number; max: number } {
  return handle === 'start'
    ? { min: 0, max: Math.max(0, range.end - MIN_SELECTION) }
    : { min: Math.min(duration, range.start + MIN_SELECTION), max: duration };
}

/** The range with one handle moved towards `to`, kept within its bounds. */
export function moveHandle(range: TrimRange, handle: Handle, to: number, duration: number): TrimRange {
  const { min, max } = handleBounds(range, handle, duration);
  const value = Math.min(max, Math.max(min, to));
  return handle === 'start' ? { start: value, end: range.end } : { start: range.start, end: value };
}

/**
 * The range after a key press on a focused handle (Shift makes the step 1 s
 * instead of 0.1 s); null for keys the handles leave alone.
 */
export function handleKey(
  range: TrimRange,
  handle: Handle,
  key: string,
  shift: boolean,
  duration: number,
): TrimRange | null {
  const step = shift ? 1 : 0.1;
  const at = range[handle];
  let to: number;
  switch (key) {
    case 'Home':
      to = handle === 'start' ? 0 : range.start + MIN_SELECTION;
      break;
    case 'End':
      to = handle === 'start' ? range.end - MIN_SELECTION : duration;
      break;
    case 'ArrowRight':
      to = at + step;
      break;
    case 'ArrowLeft':
      to = at - step;
      break;
    default:
      return null;
  }
  return moveHandle(range, handle, to, duration);
}

/** True when the selection keeps the whole recording (within 0.05 s at each end). */
export function isFullRange(range: TrimRange, duration: number): boolean {
  return range.start <= FULL_RANGE_SLACK && range.end >= duration - FULL_RANGE_SLACK;
}
