import { useEffect, useEffectEvent, useRef, useState, type KeyboardEvent, type PointerEvent } from 'react';
import { invoke } from '../bridge';
import { clockText } from '../clock';
import { PauseIcon, PlayIcon } from '../components/icons';
import { Seg } from '../components/Seg';
import type { Listen, Take } from '../records';
import { textFor } from '../text/text';
import { binCount, drawLevels, levelBins, transitionValues } from './levels';
import { addTake, createMixer, loopLength, playPosition, restart, setAudible, type Mixer } from './mixer';

type Side = 'before' | 'after';
const SIDES: Side[] = ['before', 'after'];

/** The bars of every take for one bar count. */
interface Levels {
  bins: number;
  byPath: Map<string, number[]>;
}

interface DrawState {
  frame: number;
  /** The values of the last frame, null before the first. */
  last: readonly number[] | null;
  transition: { from: readonly number[]; start: number } | null;
}

/** The takes a listening set names, each once. */
function takePaths(listen: Listen): string[] {
  const paths = [listen.before, ...listen.stops.map((t) => t.path)];
  if (listen.auto) paths.push(listen.auto.path);
  return [...new Set(paths)];
}

function reducedMotion(): boolean {
  return window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
}

/** Keys typed into a field, a dialog or with a modifier are not the player's. */
function foreignKey(event: globalThis.KeyboardEvent): boolean {
  if (event.metaKey || event.ctrlKey || event.altKey || event.repeat) return true;
  const target = event.target;
  if (!(target instanceof Element)) return false;
  if (target instanceof HTMLElement && target.isContentEditable) return true;
  return target.closest('input, textarea, select, dialog, [role="dialog"]') !== null;
}

/**
 * Loops the untreated excerpt and the excerpt at the chosen stop in sync and
 * switches between them without a gap; B flips the side, Space plays and
 * pauses. The waveform shows the loudness of the take being heard and seeks.
 * Mount it anew (by key) for every listening set: it fetches and decodes that
 * set's takes once.
 */
export function BeforeAfterPlayer({ listen, after }: { listen: Listen; after: Take }) {
  const [side, setSide] = useState<Side>('after');
  const [afterPath, setAfterPath] = useState(after.path);
  const [loaded, setLoaded] = useState(false);
  const [failed, setFailed] = useState(false);
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const [width, setWidth] = useState(0);
  const [levels, setLevels] = useState<Levels | null>(null);
  const mixer = useRef<Mixer | null>(null);
  const wave = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const draw = useRef<DrawState>({ frame: 0, last: null, transition: null });

  // Another stop chosen: hear it.
  if (after.path !== afterPath) {
    setAfterPath(after.path);
    setSide('after');
  }

  const audible = side === 'before' ? listen.before : after.path;
  const loop = loopLength(loaded ? mixer.current : null, listen.before);
  const bins = binCount(width);

  useEffect(() => {
    let ctx: AudioContext;
    try {
      ctx = new AudioContext({ sampleRate: 48000 });
    } catch {
      setFailed(true);
      return;
    }
    const m = createMixer(ctx);
    mixer.current = m;
    const paths = takePaths(listen);
    Promise.all(paths.map((path) => invoke('listen_audio', { path }).then((bytes) => ctx.decodeAudioData(bytes)))).then(
      (buffers) => {
        if (mixer.current !== m) return;
        buffers.forEach((buffer, i) => addTake(m, paths[i], buffer));
        setLoaded(true);
      },
      () => {
        if (mixer.current === m) setFailed(true);
      },
    );
    const state = draw.current;
    return () => {
      mixer.current = null;
      cancelAnimationFrame(state.frame);
      state.frame = 0;
      ctx.close().catch(() => {});
    };
    // Once per player: a new listening set mounts a new player.
  }, []);

  useEffect(() => {
    const el = wave.current;
    if (!el) return;
    const observer = new ResizeObserver((entries) => {
      const entry = entries[entries.length - 1];
      if (entry) setWidth(Math.round(entry.contentRect.width));
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  useEffect(() => {
    if (loaded && mixer.current) setAudible(mixer.current, audible);
  }, [loaded, audible]);

  useEffect(() => {
    const m = mixer.current;
    if (!loaded || !m) return;
    const byPath = new Map<string, number[]>();
    for (const [path, { buffer }] of m.takes) byPath.set(path, levelBins(buffer, bins));
    setLevels({ bins, byPath });
  }, [loaded, bins]);

  const frame = useEffectEvent(() => {
    const d = draw.current;
    d.frame = 0;
    const m = mixer.current;
    const el = canvas.current;
    if (!m || !el) return;
    const target = levels?.byPath.get(audible) ?? [];
    let values: readonly number[] = target;
    if (d.transition) {
      const step = transitionValues(d.transition.from, target, performance.now() - d.transition.start);
      values = step.values;
      if (step.done) d.transition = null;
    }
    const at = playPosition(m, playing, loop);
    drawLevels(el, values, at / loop);
    d.last = values;
    if (playing) setPosition(at);
    if (playing || d.transition) requestFrame();
  });

  const requestFrame = () => {
    const d = draw.current;
    if (d.frame === 0) d.frame = requestAnimationFrame(() => frame());
  };

  useEffect(() => {
    const d = draw.current;
    if (d.last && !reducedMotion()) d.transition = { from: d.last, start: performance.now() };
    requestFrame();
  }, [audible, levels]);

  useEffect(() => {
    requestFrame();
  }, [playing, position, width]);

  const togglePlay = () => {
    const m = mixer.current;
    if (!loaded || !m) return;
    if (playing) {
      const at = playPosition(m, true, loop);
      restart(m, null);
      m.startOffset = at;
      setPlaying(false);
      setPosition(at);
      return;
    }
    m.ctx.resume().then(
      () => {
        if (mixer.current !== m) return;
        restart(m, m.startOffset);
        setPlaying(true);
      },
      () => {
        if (mixer.current === m) setFailed(true);
      },
    );
  };

  const seek = (to: number) => {
    const m = mixer.current;
    if (!m) return;
    const x = Math.min(loop - 0.01, Math.max(0, to));
    if (playing) restart(m, x);
    else m.startOffset = x;
    setPosition(x);
  };

  const seekToPointer = (event: PointerEvent<HTMLDivElement>) => {
    const box = event.currentTarget.getBoundingClientRect();
    if (box.width > 0) seek(((event.clientX - box.left) / box.width) * loop);
  };

  const onWaveKey = (event: KeyboardEvent<HTMLDivElement>) => {
    const m = mixer.current;
    if (!m) return;
    const at = playPosition(m, playing, loop);
    if (event.key === 'ArrowRight') seek(at + 1);
    else if (event.key === 'ArrowLeft') seek(at - 1);
    else if (event.key === 'Home') seek(0);
    else return;
    event.preventDefault();
  };

  const onWindowKey = useEffectEvent((event: globalThis.KeyboardEvent) => {
    if (failed || foreignKey(event)) return;
    if (event.key === 'b' || event.key === 'B') {
      event.preventDefault();
      setSide((s) => (s === 'before' ? 'after' : 'before'));
    } else if (event.key === ' ') {
      // A focused button presses itself.
      if (event.target instanceof Element && event.target.closest('button, summary, [role="button"]')) return;
      event.preventDefault();
      togglePlay();
    }
  });

  useEffect(() => {
    const onKey = (event: globalThis.KeyboardEvent) => onWindowKey(event);
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  if (failed) return <div className="abp-wait abp-fail">{textFor('lvl.playFailed')}</div>;

  const time = clockText(listen.start + position);
  return (
    <div className="abp">
      <button
        type="button"
        className="abp-play"
        aria-label={textFor(playing ? 'lvl.pause' : 'lvl.play')}
        title={textFor('lvl.keyPlay')}
        disabled={!loaded}
        onClick={togglePlay}
      >
        {playing ? <PauseIcon /> : <PlayIcon />}
      </button>
      <div
        ref={wave}
        className="abp-wave"
        role="slider"
        tabIndex={0}
        aria-label={textFor('lvl.position')}
        aria-valuemin={0}
        aria-valuemax={Math.round(loop)}
        aria-valuenow={Math.round(position)}
        aria-valuetext={time}
        onPointerDown={(event) => {
          try {
            event.currentTarget.setPointerCapture(event.pointerId);
          } catch {
            // A pointer that is already gone seeks once.
          }
          seekToPointer(event);
        }}
        onPointerMove={(event) => {
          if (event.currentTarget.hasPointerCapture(event.pointerId)) seekToPointer(event);
        }}
        onKeyDown={onWaveKey}
      >
        <canvas ref={canvas} />
      </div>
      <span className="abp-time">{time}</span>
      <Seg
        values={SIDES}
        chosen={side}
        label={(s) => textFor(`lvl.${s}`)}
        title={textFor('lvl.keyFlip')}
        onChoose={setSide}
      />
    </div>
  );
}
