// Plays one audio element for a button that reads "play" or "pause", going
// by what the element does, its position moving on, and not by the events
// it may or may not send: WebKitGTK's element, asked to play after a seek,
// sends play, waiting and seeked but never 'playing' while its position
// moves on, and it may say it has enough data while it waits for more.
//
// A position that stands still is data that is late (a slow share): the
// player shows that it waits and plays on when the data comes. WebKitGTK's
// element does not always play on by itself once late data has come: now
// and then it leaps ahead by as long as it waited, and now and then it
// stands still for good although it has the data, or after moving a hair.
// So the player loads the file again and resumes where the position stood
// (a seek alone may leave it standing still) when the element leaps ahead,
// and when the position has stood still RESUME_AFTER_MS with no data coming;
// it tries that RESUMES_AT_MOST times, each after twice the wait of the one
// before, until the position moves again.
//
// It gives up only on the element's error, a start the element refuses, or
// once neither the position has moved nor any data has come for GIVE_UP_MS
// (what a resume reads again is not counted as data that came).

const GIVE_UP_MS = 30_000;
/** A position that has not moved this long is shown as waiting. */
const WAIT_SHOWN_MS = 1000;
/** How long a position may stand still, no data coming, before the first resume. */
const RESUME_AFTER_MS = 2000;
const RESUMES_AT_MOST = 3;
const WATCH_MS = 250;
/** Seconds the position must move by to count as moving. */
const MOVED_S = 0.005;
/** Seconds beyond what the time that passed allows: the element skipped ahead. */
const LEAP_S = 1;
/**
 * Within this many seconds of the stop, a timer takes over from frames and
 * time updates (about 4 a second), so that the element stops on time.
 */
const NEAR_S = 0.3;

/** What the player shows, and what it tells its owner. */
export interface PlayerView {
  /** Asked to play and not paused since: the button offers to pause. */
  setPlaying(playing: boolean): void;
  /** Playing, and the position has stood still for a moment: the data is late. */
  setWaiting(waiting: boolean): void;
  /** The last start failed: the element reported an error, refused to start, or stood still too long. */
  setFailed(failed: boolean): void;
  /** Called on every animation frame while the element plays, with its position in seconds; none: no frames. */
  onFrame?(seconds: number): void;
  /** Called whenever playback stops: paused, ended or failed. */
  onStop?(): void;
}

export interface ElementPlayer {
  /**
   * Pauses a playing element (or takes back a start that has not begun);
   * otherwise plays it from `from` seconds (where it stands when left out)
   * and, given `until`, pauses it once its position reaches that many
   * seconds (read again on every check, so it may move).
   */
  toggle(from?: number, until?: () => number): void;
  /** Pauses and forgets the last failure: the element's source changed. */
  reset(): void;
  /** Stops every timer and frame (the element is going away). */
  dispose(): void;
  /** Handlers of the element's events. */
  events: {
    onPlay(): void;
    onPause(): void;
    onEnded(): void;
    onError(): void;
    onTimeUpdate(): void;
    onProgress(): void;
    onLoadedMetadata(): void;
  };
}

/**
 * The player of the element that `element` answers (null while there is
 * none), showing itself through `view` (read afresh at every call, so its
 * callbacks may change). While asked to play it reads the element's
 * position on every animation frame, every time update and a few times a
 * second; the stop is timed within its last stretch. Main thread only.
 */
export function createElementPlayer(element: () => HTMLAudioElement | null, view: () => PlayerView): ElementPlayer {
  let until: (() => number) | null = null;
  /** Asked to play, from the press until a pause, the end or a failure. */
  let active = false;
  let frame = 0;
  let timer = 0;
  let watch = 0;
  /** Takes back a start that waits for the file's header. */
  let pending: (() => void) | null = null;
  // What has been seen of the element while asked to play (times from Date.now()).
  /** The position at the last look, and when that was. */
  let seconds = 0;
  let lookedAt = 0;
  let movedAt = 0;
  let dataAt = 0;
  /** When the element was last asked to play, after a start or a resume. */
  let startedAt = 0;
  /** Resumes since the position last moved. */
  let resumes = 0;

  const stopClock = () => {
    pending?.();
    pending = null;
    cancelAnimationFrame(frame);
    clearTimeout(timer);
    clearInterval(watch);
    frame = timer = watch = 0;
  };

  const stopped = () => {
    if (!active) return;
    stopClock();
    active = false;
    const v = view();
    v.setPlaying(false);
    v.setWaiting(false);
    v.onStop?.();
  };

  const fail = () => {
    element()?.pause();
    view().setFailed(true);
    stopped();
  };

  /** The element while asked to play and not waiting for the file's header. */
  const live = () => {
    const el = element();
    return el && active && !pending ? el : null;
  };

  // Pauses once the element's own clock has reached the stop; within the
  // last stretch, a timer checks again when it is due.
  const stopWhenDue = () => {
    const el = live();
    const end = until?.();
    if (!el || el.paused || end === undefined) return;
    const left = (end - el.currentTime) / (el.playbackRate || 1);
    if (left <= 0) {
      el.pause();
      return;
    }
    if (left < NEAR_S && !timer) {
      timer = window.setTimeout(
        () => {
          timer = 0;
          stopWhenDue();
        },
        Math.max(5, left * 1000),
      );
    }
  };

  const tick = () => {
    frame = 0;
    const el = live();
    if (!el || el.paused || !look(el)) return;
    view().onFrame?.(el.currentTime);
    stopWhenDue();
    if (!el.paused) frame = requestAnimationFrame(tick);
  };

  /** Reads the position on every frame while the element plays (when anyone draws or stops by it). */
  const runFrames = () => {
    const el = live();
    if (!frame && el && !el.paused && (until || view().onFrame)) frame = requestAnimationFrame(tick);
  };

  /**
   * Plays from `from` (where it stands when left out). With `reload`, or
   * with a seek to make before the file's header is in, the element loads
   * the file (its header) first.
   */
  const begin = (el: HTMLAudioElement, from: number | undefined, reload: boolean) => {
    const preload = el.preload;
    const start = () => {
      pending = null;
      // Left as it was, so that another file is again loaded only when played.
      el.preload = preload;
      if (from !== undefined) el.currentTime = from;
      // Our own seek is no leap.
      seconds = el.currentTime;
      lookedAt = startedAt = Date.now();
      el.play().catch((e: unknown) => {
        // A pause or a new load before the start interrupts it; anything else is a failure.
        if (!(e instanceof DOMException && e.name === 'AbortError')) fail();
      });
      runFrames();
    };
    if (!reload && (from === undefined || el.readyState >= HTMLMediaElement.HAVE_METADATA)) return start();
    // Asked to seek before it has read the file's header, WebKitGTK's
    // pipeline now and then stands still at the start for good: the header
    // first, then the seek.
    el.addEventListener('loadedmetadata', start, { once: true });
    pending = () => {
      el.removeEventListener('loadedmetadata', start);
      el.preload = preload;
    };
    el.preload = 'metadata';
    el.load();
  };

  /** Loads the file again and plays on from `at`. */
  const resume = (el: HTMLAudioElement, at: number) => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
    frame = timer = 0;
    resumes += 1;
    begin(el, at, true);
  };

  /**
   * Looks at the position: notes whether it moved, and resumes where it
   * stood when the element leapt ahead. False when it resumed.
   */
  const look = (el: HTMLAudioElement) => {
    const now = Date.now();
    const t = el.currentTime;
    if (t - seconds > ((now - lookedAt) / 1000) * (el.playbackRate || 1) + LEAP_S) {
      resume(el, seconds);
      return false;
    }
    if (Math.abs(t - seconds) >= MOVED_S) {
      movedAt = now;
      resumes = 0;
      view().setWaiting(false);
    }
    seconds = t;
    lookedAt = now;
    return true;
  };

  // A few times a second, frames or not (a hidden window gets none): the
  // stop, the waiting line, resuming, and giving up.
  const watchTick = () => {
    const now = Date.now();
    if (now - movedAt >= WAIT_SHOWN_MS) view().setWaiting(true);
    if (now - Math.max(movedAt, dataAt) >= GIVE_UP_MS) return fail();
    const el = live();
    if (!el || !look(el)) return;
    stopWhenDue();
    // The position stands although no data is coming.
    const stood = now - Math.max(movedAt, dataAt, startedAt);
    if (resumes < RESUMES_AT_MOST && stood >= RESUME_AFTER_MS * 2 ** resumes) resume(el, el.currentTime);
  };

  const toggle = (from?: number, stopAt?: () => number) => {
    const el = element();
    if (!el) return;
    if (pending) return stopped();
    if (!el.paused) return el.pause();
    // After a failure the element holds its error: load the file afresh.
    if (el.error) el.load();
    view().setFailed(false);
    until = stopAt ?? null;
    active = true;
    view().setPlaying(true);
    clearInterval(watch);
    // The position, when it was read and when the element started are noted
    // as it starts (after the file's header, where that comes first).
    movedAt = dataAt = Date.now();
    resumes = 0;
    watch = window.setInterval(watchTick, WATCH_MS);
    begin(el, from, false);
  };

  const dataCame = () => {
    if (resumes === 0) dataAt = Date.now();
  };

  return {
    toggle,
    reset: () => {
      element()?.pause();
      stopped();
      view().setFailed(false);
    },
    dispose: stopClock,
    events: {
      onPlay: runFrames,
      // A pause while the file is loaded again is the load's, not the listener's.
      onPause: () => {
        if (!pending) stopped();
      },
      onEnded: stopped,
      onError: fail,
      onTimeUpdate: () => {
        const el = live();
        if (!el || !look(el)) return;
        stopWhenDue();
        runFrames();
      },
      onProgress: dataCame,
      onLoadedMetadata: dataCame,
    },
  };
}
