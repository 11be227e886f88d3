import { useRef, type KeyboardEvent } from 'react';
import { STOPS, type Analysis, type Listen, type Stop } from '../records';
import type { AnalysisStatus } from '../main/state';
import { textFor } from '../text/text';
import { BeforeAfterPlayer } from './BeforeAfterPlayer';
import { afterTake, changeSummary, recommendedStop, selectedStop, verdictFor, type Tone } from './strength';

export interface StrengthPickerProps {
  status: AnalysisStatus;
  /** Present when the status is "ready". */
  analysis: Analysis | null;
  listenSet: Listen | null;
  /** A fixed stop, or null for Auto. */
  chosenLevel: Stop | null;
  onChoose: (level: Stop | null) => void;
  /** A run is in progress. */
  disabled: boolean;
  footnote: string | null;
}

/** What the analysis of the first recording found, announced as it changes. */
function Heard({ status, analysis }: { status: AnalysisStatus; analysis: Analysis | null }) {
  let line: { tone: Tone | 'listening'; text: string } | null = null;
  if (status === 'listening') line = { tone: 'listening', text: textFor('lvl.heard.listening') };
  else if (status === 'failed') line = { tone: 'warn', text: textFor('lvl.heard.failed') };
  else if (status === 'ready' && analysis) {
    const verdict = verdictFor(analysis);
    line = { tone: verdict.tone, text: textFor(`lvl.heard.${verdict.key}`) };
  }
  return (
    <div className="sp-heard" aria-live="polite">
      {line && (
        <p className={`sp-line ${line.tone}`}>
          <span className="sp-dot" aria-hidden="true" />
          {line.text}
        </p>
      )}
    </div>
  );
}

/** The four stops on a rail; arrow keys step through them, clamped at the ends. */
function LevelScale(props: {
  selected: Stop;
  recommended: Stop | null;
  disabled: boolean;
  onChoose: (level: Stop) => void;
}) {
  const { selected, recommended, disabled, onChoose } = props;
  const index = STOPS.indexOf(selected);
  const buttons = useRef<(HTMLButtonElement | null)[]>([]);
  const last = STOPS.length - 1;

  const onKeyDown = (event: KeyboardEvent) => {
    if (disabled) return;
    let next: number;
    if (event.key === 'ArrowRight' || event.key === 'ArrowUp') next = Math.min(last, index + 1);
    else if (event.key === 'ArrowLeft' || event.key === 'ArrowDown') next = Math.max(0, index - 1);
    else return;
    event.preventDefault();
    onChoose(STOPS[next]);
    buttons.current[next]?.focus();
  };

  return (
    <div className="lvl-scale" role="radiogroup" aria-label={textFor('lvl.label')} onKeyDown={onKeyDown}>
      <div className="lvl-rail">
        <div className="lvl-fill" style={{ width: `${(index / last) * 100}%` }} />
      </div>
      {STOPS.map((stop, i) => (
        <button
          key={stop}
          ref={(el) => {
            buttons.current[i] = el;
          }}
          type="button"
          role="radio"
          aria-checked={i === index}
          tabIndex={i === index ? 0 : -1}
          className={['lvl-stop', i <= index ? 'past' : '', i === index ? 'on' : ''].filter(Boolean).join(' ')}
          style={{ left: `${(i / last) * 100}%` }}
          disabled={disabled}
          onClick={() => onChoose(stop)}
        >
          <span className="lvl-knob" aria-hidden="true" />
          <span className="lvl-name">{textFor(`lvl.${stop}`)}</span>
          {stop === recommended && <span className="lvl-tag">{textFor('lvl.auto')}</span>}
        </button>
      ))}
    </div>
  );
}

/**
 * The decision section: the verdict on the first recording, the strength
 * stops with Auto's pick, the chosen stop's note, and the before/after player
 * once the analysis has written its listening takes.
 */
export function StrengthPicker(props: StrengthPickerProps) {
  const { status, analysis, listenSet, chosenLevel, onChoose, disabled, footnote } = props;
  const recommended = recommendedStop(status, analysis);
  const selected = selectedStop(chosenLevel, recommended);
  const take = afterTake(listenSet, chosenLevel, selected);
  const summary = take ? changeSummary(take, selected > 0) : '';
  const offerAuto = chosenLevel !== null && recommended !== null && recommended !== chosenLevel;

  return (
    <div className="sp">
      <Heard status={status} analysis={analysis} />
      <LevelScale selected={selected} recommended={recommended} disabled={disabled} onChoose={onChoose} />
      <p className="lvl-note">
        {textFor(`lvl.${selected}.note`)}
        {offerAuto && (
          <>
            {' '}
            <button type="button" className="lvl-reset" disabled={disabled} onClick={() => onChoose(null)}>
              {textFor('lvl.useAuto')}
            </button>
          </>
        )}
      </p>
      {status === 'listening' && <div className="abp-wait">{textFor('lvl.preparing')}</div>}
      {listenSet && take && (
        <>
          <BeforeAfterPlayer key={listenSet.before} listen={listenSet} after={take} />
          {summary && <p className="sp-change">{summary}</p>}
        </>
      )}
      {footnote && (
        <p className="sp-foot" title={footnote}>
          {footnote}
        </p>
      )}
    </div>
  );
}
