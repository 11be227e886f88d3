import { useMemo } from 'react';
import type { WaveformData } from '../records';
import { heroBars } from './heroBars';

/** The single recording's strip of bars; faint until the peaks arrive, breathing while listening. */
export function HeroWaveform({ waveform, listening }: { waveform: WaveformData | null; listening: boolean }) {
  const peaks = waveform ? waveform.peaks : null;
  const bars = useMemo(() => heroBars(peaks), [peaks]);
  const cls = ['hero-wave', peaks && peaks.length > 0 ? 'ready' : 'loading', listening ? 'listening' : '']
    .filter(Boolean)
    .join(' ');
  return (
    <div className={cls} aria-hidden="true">
      {bars.map((v, i) => (
        <span key={i} style={{ height: `${Math.round(v * 100)}%` }} />
      ))}
    </div>
  );
}
