import { useEffect, useState } from 'react';
import { textFor } from '../text/text';
import type { MainState } from '../main/state';
import { progressValues, remainingText } from '../main/progress';
import { EqualiserBars } from '../waves/EqualiserBars';

/**
 * The stage of the file in progress and, in a batch, its place: "Restoring
 * the voice… (2/3)" on screen, without the ellipsis for the spoken line.
 */
export function stageLine(s: MainState, spoken = false): string {
  const p = s.fileProgress;
  if (!p) return '';
  const where = s.runTotal > 1 ? ` (${p.pos + 1}/${s.runTotal})` : '';
  return `${textFor(`stage.${p.stage}`)}${spoken ? '' : '…'}${where}`;
}

/** Re-renders every `ms` while mounted, so that the remaining time moves between messages. */
function useTick(ms: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const id = window.setInterval(() => setNow(Date.now()), ms);
    return () => window.clearInterval(id);
  }, [ms]);
  return now;
}

export function ProgressPanel({ state, onCancel }: { state: MainState; onCancel: () => void }) {
  useTick(500);
  const v = progressValues(state, Date.now());
  const waiting = state.waitingFiles.length;
  const time = v.almost
    ? textFor('prog.almost')
    : v.remaining === null
      ? textFor('prog.calc')
      : remainingText(v.remaining);
  const indeterminate = v.overall < 5;
  return (
    <section className="prog">
      <EqualiserBars />
      <div className={indeterminate ? 'prog-bar indet' : 'prog-bar'}>
        <span style={indeterminate ? undefined : { width: `${Math.min(99, Math.max(5, v.overall))}%` }} />
      </div>
      <div className="prog-meta">
        <span className="prog-stage">{stageLine(state)}</span>
        <span className="prog-time">{time}</span>
        {!indeterminate && <span className="prog-pct">{Math.round(v.overall)}%</span>}
      </div>
      <div className="prog-foot">
        {waiting > 0 && (
          <span className="prog-waiting">
            {waiting === 1 ? textFor('queue.waitingOne') : textFor('queue.waiting', { n: waiting })}
          </span>
        )}
        <button type="button" className="cancel" disabled={state.stopping} onClick={onCancel}>
          {textFor(state.stopping ? 'btn.stopping' : 'btn.cancel')}
        </button>
      </div>
    </section>
  );
}
