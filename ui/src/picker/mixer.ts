// The before/after player's audio graph: every take loops in sync through its
// own gain into one master gain, so switching sides only crossfades gains.
// All changes are scheduled on the context's clock a little ahead, so that a
// restart fades the old sources out and the new ones in without clicks.

/** Fade of the master gain when playback starts, stops or jumps, in seconds. */
export const PLAY_RAMP = 0.02;
/** Crossfade between the audible take and the others, in seconds. */
export const SWITCH_RAMP = 0.04;
/** The loop length assumed until the "before" take is decoded, in seconds. */
const DEFAULT_LOOP = 8;

export interface Mixer {
  readonly ctx: AudioContext;
  readonly master: GainNode;
  /** Decoded takes by path, each with its own gain into the master. */
  readonly takes: Map<string, { buffer: AudioBuffer; gain: GainNode }>;
  sources: AudioBufferSourceNode[];
  /** Context time at which the current playback started. */
  startTime: number;
  /** Loop position (seconds) the current playback started from; the position while paused. */
  startOffset: number;
}

/** A silent mixer on `ctx`: the master gain starts at 0. */
export function createMixer(ctx: AudioContext): Mixer {
  const master = ctx.createGain();
  master.gain.value = 0;
  master.connect(ctx.destination);
  return { ctx, master, takes: new Map(), sources: [], startTime: 0, startOffset: 0 };
}

/** Adds a decoded take, silent until it becomes the audible one. */
export function addTake(mixer: Mixer, path: string, buffer: AudioBuffer): void {
  const gain = mixer.ctx.createGain();
  gain.gain.value = 0;
  gain.connect(mixer.master);
  mixer.takes.set(path, { buffer, gain });
}

/** Drops what `param` had scheduled from `at` on and ramps linearly from its current value. */
function rampFrom(param: AudioParam, at: number, value: number, until: number): void {
  param.cancelScheduledValues(at);
  param.setValueAtTime(param.value, at);
  param.linearRampToValueAtTime(value, until);
}

/**
 * Fades out and stops what plays; with an offset (seconds into the loop),
 * starts every take from there at the same context time and fades in.
 */
export function restart(mixer: Mixer, offset: number | null): void {
  const { ctx, master } = mixer;
  const t = ctx.currentTime;
  const a = t + PLAY_RAMP;
  rampFrom(master.gain, t, 0, a);
  for (const source of mixer.sources) source.stop(a);
  mixer.sources = [];
  if (offset === null) return;
  for (const { buffer, gain } of mixer.takes.values()) {
    const source = ctx.createBufferSource();
    source.buffer = buffer;
    source.loop = true;
    source.connect(gain);
    source.start(a, buffer.duration > 0 ? offset % buffer.duration : 0);
    mixer.sources.push(source);
  }
  master.gain.linearRampToValueAtTime(1, a + PLAY_RAMP);
  mixer.startTime = a;
  mixer.startOffset = offset;
}

/** Crossfades to the take at `path`: its gain to 1, every other to 0. */
export function setAudible(mixer: Mixer, path: string): void {
  const now = mixer.ctx.currentTime;
  for (const [takePath, { gain }] of mixer.takes) {
    rampFrom(gain.gain, now, takePath === path ? 1 : 0, now + SWITCH_RAMP);
  }
}

/** The loop's length: the "before" take's duration once it is decoded. */
export function loopLength(mixer: Mixer | null, beforePath: string): number {
  return mixer?.takes.get(beforePath)?.buffer.duration || DEFAULT_LOOP;
}

/** Seconds into the loop: running on the context's clock while playing, else where playback rests. */
export function playPosition(mixer: Mixer, playing: boolean, loop: number): number {
  if (!playing) return mixer.startOffset;
  return (mixer.startOffset + Math.max(0, mixer.ctx.currentTime - mixer.startTime)) % loop;
}
