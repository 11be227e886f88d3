import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from 'react';
import { localFileUrl } from '../bridge';
import { clockText } from '../clock';
import { LinkButton } from '../components/LinkButton';
import { PlaybackNote } from '../components/PlaybackNote';
import { usePlayback } from '../components/usePlayback';
import type { TrimRange, WaveformData } from '../records';
import { textFor } from '../text/text';
import { prepareCanvas } from '../waves/canvas';
import { handleBounds, handleKey, isFullRange, moveHandle, trimDuration, type Handle } from './trimRange';

export interface TrimEditorProps {
  /** The recording, played through its local-file URL. */
  path: string;
  waveform: WaveformData;
  range: TrimRange;
  /** Receives a whole new range on every handle move, key press or reset. */
  onChange: (range: TrimRange) => void;
  disabled: boolean;
}

const PEAK_FILL = 'rgba(47,95,224,0.5)';

/** One bar per peak across the canvas, centred vertically. */
function drawPeaks(canvas: HTMLCanvasElement, peaks: readonly number[]): void {
  const ready = prepareCanvas(canvas);
  if (!ready) return;
  const { g, width, height } = ready;
  const n = peaks.length || 1;
  const barWidth = Math.max(1, width / n - 0.5);
  g.fillStyle = PEAK_FILL;
  peaks.forEach((peak, i) => {
    const h = Math.max(1.5, peak * height * 0.9);
    g.fillRect((i / n) * width, (height - h) / 2, barWidth, h);
  });
}

const percent = (seconds: number, duration: number) => (seconds / duration) * 100;
const oneDecimal = (v: number) => Math.round(v * 10) / 10;

/**
 * The lone recording's peaks with a start and an end handle; what is cut
 * away is dimmed, and the selection can be played.
 */
export function TrimEditor({ path, waveform, range, onChange, disabled }: TrimEditorProps) {
  const duration = trimDuration(waveform);
  /** Per cent of the duration; null while not playing. */
  const [playhead, setPlayhead] = useState<number | null>(null);
  const audio = useRef<HTMLAudioElement>(null);
  const { playing, waiting, failed, toggle, reset, events } = usePlayback(audio, {
    onFrame: (seconds) => setPlayhead(percent(seconds, duration)),
    onStop: () => setPlayhead(null),
  });
  const track = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  // The range as last handed out: pointer moves can outrun the next render.
  const latest = useRef(range);
  const endDrag = useRef<(() => void) | null>(null);

  useEffect(() => {
    latest.current = range;
  }, [range]);

  // Drawn again when the canvas gets its size (the options open) or changes it.
  useEffect(() => {
    const el = canvas.current;
    if (!el) return;
    const observer = new ResizeObserver(() => drawPeaks(el, waveform.peaks));
    observer.observe(el);
    drawPeaks(el, waveform.peaks);
    return () => observer.disconnect();
  }, [waveform]);

  useEffect(
    () => () => {
      reset();
      endDrag.current?.();
    },
    [path, reset],
  );

  const change = (next: TrimRange) => {
    latest.current = next;
    onChange(next);
  };

  const startDrag = (handle: Handle, event: PointerEvent<HTMLDivElement>) => {
    if (disabled || event.button !== 0) return;
    event.preventDefault();
    endDrag.current?.();
    const move = (e: globalThis.PointerEvent) => {
      const box = track.current?.getBoundingClientRect();
      if (!box || box.width <= 0) return;
      const t = Math.min(1, Math.max(0, (e.clientX - box.left) / box.width)) * duration;
      change(moveHandle(latest.current, handle, t, duration));
    };
    const end = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', end);
      window.removeEventListener('pointercancel', end);
      endDrag.current = null;
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', end);
    window.addEventListener('pointercancel', end);
    endDrag.current = end;
  };

  const onHandleKey = (handle: Handle, event: KeyboardEvent<HTMLDivElement>) => {
    if (disabled) return;
    const next = handleKey(latest.current, handle, event.key, event.shiftKey, duration);
    if (!next) return;
    event.preventDefault();
    change(next);
  };

  const togglePlay = () => toggle(range.start, () => latest.current.end);

  const handleProps = (handle: Handle) => {
    const value = range[handle];
    const { min, max } = handleBounds(range, handle, duration);
    return {
      className: `trim-handle trim-${handle}`,
      role: 'slider',
      'aria-label': textFor(`trim.${handle}`),
      'aria-valuemin': min,
      'aria-valuemax': max,
      'aria-valuenow': oneDecimal(value),
      'aria-valuetext': clockText(value),
      'aria-disabled': disabled || undefined,
      tabIndex: disabled ? undefined : 0,
      style: { left: `${percent(value, duration)}%` },
      onPointerDown: (event: PointerEvent<HTMLDivElement>) => startDrag(handle, event),
      onKeyDown: (event: KeyboardEvent<HTMLDivElement>) => onHandleKey(handle, event),
    };
  };

  const startPct = percent(range.start, duration);
  const endPct = percent(range.end, duration);

  return (
    <div className="trim">
      <div className="trim-head">
        <span className="trim-label">{textFor('trim.label')}</span>
        <span className="trim-times">
          {clockText(range.start)} – {clockText(range.end)}{' '}
          <span className="trim-len">· {clockText(range.end - range.start)}</span>
        </span>
      </div>
      <div className="trim-track" ref={track}>
        <canvas ref={canvas} className="trim-peaks" aria-hidden="true" />
        <div className="trim-dim" style={{ left: 0, width: `${startPct}%` }} />
        <div className="trim-dim" style={{ left: `${endPct}%`, right: 0 }} />
        {playhead !== null && <div className="trim-playhead" style={{ left: `${playhead}%` }} />}
        <div {...handleProps('start')} />
        <div {...handleProps('end')} />
      </div>
      <div className="trim-foot">
        <button type="button" className="trim-play" disabled={disabled} onClick={togglePlay}>
          {textFor(playing ? 'trim.pause' : 'trim.play')}
        </button>
        <PlaybackNote waiting={waiting} failed={failed} />
        {!disabled && !isFullRange(range, duration) && (
          <LinkButton onClick={() => change({ start: 0, end: duration })}>{textFor('trim.reset')}</LinkButton>
        )}
      </div>
      <audio ref={audio} src={localFileUrl(path)} preload="none" {...events} />
    </div>
  );
}
