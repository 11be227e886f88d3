import { describe, expect, it } from 'vitest';
import { addTake, createMixer, loopLength, PLAY_RAMP, playPosition, restart, setAudible, SWITCH_RAMP } from './mixer';

// A stand-in for the audio context that records what is scheduled.
type Event = [string, ...number[]];

class FakeParam {
  value = 1;
  events: Event[] = [];
  cancelScheduledValues(t: number) {
    this.events.push(['cancel', t]);
  }
  setValueAtTime(v: number, t: number) {
    this.events.push(['set', v, t]);
  }
  linearRampToValueAtTime(v: number, t: number) {
    this.events.push(['ramp', v, t]);
  }
}

class FakeNode {
  outputs: unknown[] = [];
  connect(to: unknown) {
    this.outputs.push(to);
  }
}

class FakeGain extends FakeNode {
  gain = new FakeParam();
}

class FakeSource extends FakeNode {
  buffer: { duration: number } | null = null;
  loop = false;
  started: number[] = [];
  stoppedAt: number | null = null;
  start(when: number, offset: number) {
    this.started = [when, offset];
  }
  stop(when: number) {
    this.stoppedAt = when;
  }
}

function fakeContext() {
  const made: FakeSource[] = [];
  const ctx = {
    currentTime: 10,
    destination: new FakeNode(),
    createGain: () => new FakeGain(),
    createBufferSource: () => {
      const s = new FakeSource();
      made.push(s);
      return s;
    },
  };
  return { ctx, made };
}

function setup() {
  const { ctx, made } = fakeContext();
  const m = createMixer(ctx as unknown as AudioContext);
  const buffer = (duration: number) => ({ duration }) as unknown as AudioBuffer;
  addTake(m, 'before', buffer(8));
  addTake(m, 'stop50', buffer(8));
  addTake(m, 'short', buffer(3));
  const gain = (path: string) => m.takes.get(path)!.gain.gain as unknown as FakeParam;
  const master = m.master.gain as unknown as FakeParam;
  return { ctx, made, m, gain, master };
}

describe('mixer', () => {
  it('starts silent, every take through its own gain into the master', () => {
    const { ctx, m, gain, master } = setup();
    expect(master.value).toBe(0);
    expect((m.master as unknown as FakeNode).outputs).toEqual([ctx.destination]);
    for (const path of ['before', 'stop50', 'short']) {
      expect(gain(path).value).toBe(0);
      expect((m.takes.get(path)!.gain as unknown as FakeNode).outputs).toEqual([m.master]);
    }
  });

  it('starts every take looping at the same context time and fades the master in', () => {
    const { made, m, master, ctx } = setup();
    master.value = 0;
    restart(m, 5);
    const a = 10 + PLAY_RAMP;
    expect(made).toHaveLength(3);
    expect(made.map((s) => s.started)).toEqual([
      [a, 5],
      [a, 5],
      [a, 2],
    ]);
    expect(made.every((s) => s.loop)).toBe(true);
    expect(made.map((s) => s.outputs[0])).toEqual([...m.takes.values()].map((t) => t.gain));
    expect(master.events).toEqual([
      ['cancel', 10],
      ['set', 0, 10],
      ['ramp', 0, a],
      ['ramp', 1, a + PLAY_RAMP],
    ]);
    expect([m.startTime, m.startOffset]).toEqual([a, 5]);

    // Paused: the old sources stop when the fade out ends, none start.
    ctx.currentTime = 12;
    master.value = 1;
    master.events = [];
    restart(m, null);
    expect(made.map((s) => s.stoppedAt)).toEqual([12 + PLAY_RAMP, 12 + PLAY_RAMP, 12 + PLAY_RAMP]);
    expect(made).toHaveLength(3);
    expect(m.sources).toEqual([]);
    expect(master.events).toEqual([
      ['cancel', 12],
      ['set', 1, 12],
      ['ramp', 0, 12 + PLAY_RAMP],
    ]);
  });

  it('crossfades to the audible take from where each gain stands', () => {
    const { m, gain, ctx } = setup();
    gain('before').value = 0.3;
    gain('stop50').value = 0.7;
    ctx.currentTime = 4;
    setAudible(m, 'stop50');
    expect(gain('stop50').events).toEqual([
      ['cancel', 4],
      ['set', 0.7, 4],
      ['ramp', 1, 4 + SWITCH_RAMP],
    ]);
    expect(gain('before').events).toEqual([
      ['cancel', 4],
      ['set', 0.3, 4],
      ['ramp', 0, 4 + SWITCH_RAMP],
    ]);
    expect(gain('short').events.at(-1)).toEqual(['ramp', 0, 4 + SWITCH_RAMP]);
  });

  it('tells the position on the context clock, looping at the before take', () => {
    const { m, ctx } = setup();
    expect(loopLength(m, 'before')).toBe(8);
    expect(loopLength(m, 'missing')).toBe(8);
    expect(loopLength(null, 'before')).toBe(8);
    restart(m, 6);
    // Before the start time the position rests at the offset.
    expect(playPosition(m, true, 8)).toBe(6);
    ctx.currentTime = 10 + PLAY_RAMP + 3;
    expect(playPosition(m, true, 8)).toBeCloseTo(1, 9);
    expect(playPosition(m, false, 8)).toBe(6);
  });
});
