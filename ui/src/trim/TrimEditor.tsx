import type { TrimRange, WaveformData } from '../records';

export interface TrimEditorProps {
  /** The recording, played through its local-file URL. */
  path: string;
  waveform: WaveformData;
  range: TrimRange;
  /** Receives a whole new range on every handle move, key press or reset. */
  onChange: (range: TrimRange) => void;
  disabled: boolean;
}

/**
 * The start and end handles over the recording's peaks. Not built yet: the
 * options section already hands it everything it needs, and a run sends the
 * selection it keeps (the full length until this editor changes it).
 */
export function TrimEditor(_props: TrimEditorProps) {
  return null;
}
