import { useCallback, useEffect, useRef, useState, type RefObject } from 'react';

// A local file starts within a moment and, once playing, moves on: an
// element that has not started by the first limit, or whose position has not
// moved for the second while it says it can play, is stuck (some media
// pipelines neither play nor report it). Nor does a local file keep a player
// waiting for data: one that has not moved for the first limit, whatever it
// says, is stuck too (WebKitGTK's element goes on saying it waits for data
// after a seek, even while it plays, and may wait at the end of what it has
// for data that never comes).
const START_LIMIT_MS = 8000;
const STILL_LIMIT_MS = 3000;

export interface PlaybackOptions {
  /** Called on every animation frame while the element plays, with its position in seconds. */
  onFrame?: (seconds: number) => void;
  /** Called whenever playback stops: paused, ended or failed. */
  onStop?: () => void;
}

export interface Playback {
  playing: boolean;
  /** The last start failed: the element could not play its file, or stalled before it played. */
  failed: boolean;
  /**
   * Pauses a playing element; otherwise plays it from `from` seconds (where it
   * stands when left out) and, given `until`, pauses it once its position
   * reaches that many seconds (read again on every frame, so it may move).
   */
  toggle(from?: number, until?: () => number): void;
  /** Event handlers for the audio element. */
  events: {
    onPlay: () => void;
    onPlaying: () => void;
    onPause: () => void;
    onEnded: () => void;
    onError: () => void;
    onStalled: () => void;
  };
}

/**
 * One audio element's playback for a button that reads "play" or "pause".
 * The element's coarse time updates are not used for stopping: while it plays,
 * its clock is read on every animation frame, and within the last frame before
 * the stop a timer pauses it on time. An element that reports an error,
 * refuses to start, or stalls before it plays is paused and marked failed, so
 * its button returns to idle. Call `reset` when the element's source changes.
 */
export function usePlayback(
  audio: RefObject<HTMLAudioElement | null>,
  options: PlaybackOptions = {},
): Playback & {
  reset(): void;
} {
  const [playing, setPlaying] = useState(false);
  const [failed, setFailed] = useState(false);
  const latest = useRef(options);
  latest.current = options;
  const until = useRef<(() => number) | null>(null);
  /** Asked to play and not yet playing. */
  const starting = useRef(false);
  const frame = useRef(0);
  const timer = useRef(0);
  const startLimit = useRef(0);
  /** Takes back a start that waits for the file's header. */
  const pending = useRef<(() => void) | null>(null);

  const watch = useRef(0);

  const stopClock = useCallback(() => {
    pending.current?.();
    pending.current = null;
    cancelAnimationFrame(frame.current);
    clearTimeout(timer.current);
    clearTimeout(startLimit.current);
    clearInterval(watch.current);
    frame.current = 0;
    timer.current = 0;
    startLimit.current = 0;
    watch.current = 0;
  }, []);

  const stopped = useCallback(() => {
    stopClock();
    starting.current = false;
    setPlaying(false);
    latest.current.onStop?.();
  }, [stopClock]);

  const fail = useCallback(() => {
    const el = audio.current;
    starting.current = false;
    el?.pause();
    setFailed(true);
    stopped();
  }, [audio, stopped]);

  /** Seconds of playing time left before the stop, or null without one. */
  const timeLeft = useCallback((el: HTMLAudioElement) => {
    const end = until.current?.();
    return end === undefined ? null : (end - el.currentTime) / (el.playbackRate || 1);
  }, []);

  // Within the last frame before the stop: pauses once the element's own
  // clock has reached it, checking again as long as it has not.
  const stopWhenDue = useCallback(() => {
    const el = audio.current;
    timer.current = 0;
    const left = el && !el.paused ? timeLeft(el) : null;
    if (left === null) return;
    if (left <= 0) el!.pause();
    else timer.current = window.setTimeout(stopWhenDue, Math.max(1, left * 1000));
  }, [audio, timeLeft]);

  const tick = useCallback(() => {
    const el = audio.current;
    frame.current = 0;
    if (!el || el.paused) return;
    latest.current.onFrame?.(el.currentTime);
    const left = timeLeft(el);
    if (left !== null && left <= 0) {
      el.pause();
      return;
    }
    // Frames come about every 16 ms: the last stretch is timed instead.
    if (left !== null && left < 0.05 && !timer.current) stopWhenDue();
    frame.current = requestAnimationFrame(tick);
  }, [audio, timeLeft, stopWhenDue]);

  const toggle = useCallback(
    (from?: number, stopAt?: () => number) => {
      const el = audio.current;
      if (!el) return;
      if (pending.current) {
        stopped();
        return;
      }
      if (!el.paused) {
        el.pause();
        return;
      }
      // After a failure the element holds its error: load the file afresh.
      if (el.error) el.load();
      setFailed(false);
      until.current = stopAt ?? null;
      starting.current = true;
      clearTimeout(startLimit.current);
      startLimit.current = window.setTimeout(() => {
        if (starting.current) fail();
      }, START_LIMIT_MS);
      const preload = el.preload;
      const start = () => {
        pending.current = null;
        // Left as it was, so that another file is again loaded only when played.
        el.preload = preload;
        if (from !== undefined) el.currentTime = from;
        el.play().catch((e: unknown) => {
          // A pause before the start interrupts it; anything else is a failure.
          if (!(e instanceof DOMException && e.name === 'AbortError')) fail();
        });
      };
      if (from === undefined || el.readyState >= HTMLMediaElement.HAVE_METADATA) return start();
      // Asked to seek before it has read the file's header, WebKitGTK's
      // pipeline now and then stands still at the start for good: the header
      // first, then the seek.
      el.addEventListener('loadedmetadata', start, { once: true });
      pending.current = () => el.removeEventListener('loadedmetadata', start);
      el.preload = 'metadata';
      el.load();
    },
    [audio, fail, stopped],
  );

  const reset = useCallback(() => {
    audio.current?.pause();
    stopClock();
    starting.current = false;
    setPlaying(false);
    setFailed(false);
  }, [audio, stopClock]);

  useEffect(() => stopClock, [stopClock]);

  return {
    playing,
    failed,
    toggle,
    reset,
    events: {
      onPlay: () => setPlaying(true),
      onPlaying: () => {
        starting.current = false;
        clearTimeout(startLimit.current);
        cancelAnimationFrame(frame.current);
        if (until.current || latest.current.onFrame) frame.current = requestAnimationFrame(tick);
        clearInterval(watch.current);
        let seen = audio.current?.currentTime ?? 0;
        let since = Date.now();
        watch.current = window.setInterval(() => {
          const el = audio.current;
          if (!el || el.paused) return;
          if (el.currentTime !== seen) {
            seen = el.currentTime;
            since = Date.now();
            return;
          }
          const waiting = el.readyState < HTMLMediaElement.HAVE_FUTURE_DATA;
          if (Date.now() - since >= (waiting ? START_LIMIT_MS : STILL_LIMIT_MS)) fail();
        }, 500);
      },
      onPause: stopped,
      onEnded: stopped,
      onError: fail,
      onStalled: () => {
        if (starting.current) fail();
      },
    },
  };
}
