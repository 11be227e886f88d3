// What the strength picker derives from the first recording's analysis: the
// recommended and selected stops, the verdict line, the take heard as "after"
// and the line on how that take changes volume and background.
import { STOPS, type Analysis, type Listen, type Stop, type Take } from '../records';
import type { AnalysisStatus } from '../main/state';
import { textFor } from '../text/text';

export type Tone = 'good' | 'warn' | 'bad';

export interface Verdict {
  tone: Tone;
  /** The end of a "lvl.heard." key. */
  key: string;
}

/** The stop nearest a recommended strength as the picker offers it. */
export function snapStrength(r: number): Stop {
  if (r <= 0) return 0;
  if (r >= 100) return 100;
  return r < 50 ? 25 : 50;
}

/** The stop marked "Auto": only for a finished analysis. */
export function recommendedStop(status: AnalysisStatus, analysis: Analysis | null): Stop | null {
  return status === 'ready' && analysis ? snapStrength(analysis.recommendedStrength) : null;
}

/** The chosen stop, or for Auto the recommended one (0 when there is none). */
export function selectedStop(chosen: Stop | null, recommended: Stop | null): Stop {
  return chosen ?? recommended ?? 0;
}

export function verdictFor(a: Analysis): Verdict {
  const has = (reason: string) => a.reasons.includes(reason);
  const r = a.recommendedStrength;
  if (has('nospeech')) return { tone: 'warn', key: 'noSpeech' };
  if (r <= 0) return { tone: 'good', key: has('levels') ? 'cleanLevels' : 'clean' };
  if (has('clipping')) return { tone: r >= 100 ? 'bad' : 'warn', key: 'clipping' };
  if (has('noise')) return r >= 100 ? { tone: 'bad', key: 'noiseHeavy' } : { tone: 'warn', key: 'noise' };
  if (has('bandwidth')) return a.sampleRate <= 16000 ? { tone: 'bad', key: 'phone' } : { tone: 'warn', key: 'dull' };
  return { tone: 'warn', key: 'detail' };
}

/** The take played as "after": Auto prefers the set's own Auto take. */
export function afterTake(listen: Listen | null, chosen: Stop | null, selected: Stop): Take | null {
  if (!listen) return null;
  if (chosen === null && listen.auto) return listen.auto;
  return listen.stops[STOPS.indexOf(chosen ?? selected)] ?? null;
}

/**
 * "Volume +3 dB · Background −6 dB": the take's level change, and for a
 * treated take its background change. Decibels are rounded half up.
 */
export function changeSummary(take: Take, treated: boolean): string {
  const parts: string[] = [];
  if (take.gainDb !== null) {
    // Math.round takes halves toward positive infinity: −1.5 → −1, 0.5 → 1.
    const g = Math.round(take.gainDb);
    if (g >= 1) parts.push(textFor('lvl.gainUp', { n: g }));
    else if (g <= -1) parts.push(textFor('lvl.gainDown', { n: -g }));
    else parts.push(textFor('lvl.gainSame'));
  }
  if (treated && take.noiseDb !== null) {
    const k = Math.round(-take.noiseDb);
    parts.push(k >= 2 ? textFor('lvl.noiseDown', { n: k }) : textFor('lvl.noiseNone'));
  }
  return parts.join(' · ');
}
