// The two players of local files (the result and the trim selection) when the
// element cannot play what it is given, or its data comes late.
import { describe, expect, it } from 'vitest';
import { actLikeWebKitGtk, browserSuite, localFiles, releaseStall, stallingFiles, wav, type App } from './harness';

const open = browserSuite();
const FAILED = 'The excerpt could not be played.';
const WAITING = 'Loading…';

interface Player {
  /** Opens the page with the player shown for a local file at `path`; answers its button. */
  show(path: string): Promise<{ a: App; button: string; idle: string; audio: string }>;
}

// Every page runs on a clock the test can move on: waiting for late data
// takes half a minute of it.
const clockAt = Date.UTC(2025, 0, 1);

const players: [string, Player][] = [
  [
    'the result player',
    {
      async show(path) {
        const a = await open({
          clockAt,
          storage: { tm_level_v1: '0', tm_format: 'm4a' },
          answers: { enhance_audio: { value: { outputPath: path } } },
        });
        await a.drop(['/m/source.wav']);
        await a.page.click('.go');
        await a.page.waitForSelector('.done-panel');
        return {
          a,
          button: '.done-actions button:first-of-type',
          idle: '▸ Listen to the result',
          audio: '.done-actions audio',
        };
      },
    },
  ],
  [
    'the trim editor',
    {
      async show(path) {
        const a = await open({
          clockAt,
          storage: { tm_level_v1: '0' },
          answers: { waveform_data: { value: { duration: 10, peaks: [0.5, 1, 0.5] } } },
        });
        await a.drop([path]);
        await a.page.click('.more summary');
        await a.page.waitForSelector('.trim');
        return { a, button: '.trim-play', idle: '▸ Play selection', audio: '.trim audio' };
      },
    },
  ],
];

const note = (a: App) => a.page.$$eval('.play-failed, .play-wait', (l) => l.map((e) => e.textContent).join('|'));
const position = (a: App, audio: string) => a.page.$eval(audio, (e) => (e as HTMLAudioElement).currentTime);

interface Fault {
  make(path: string): void;
  /** Seconds the element plays before it waits. */
  plays: number;
  /** The data stops coming: the player waits for it, and gives up only after a long wait. */
  late: boolean;
}

const faults: [string, Fault][] = [
  [
    'a file it cannot decode',
    { make: (path) => localFiles.set(path, Buffer.from('not audio at all '.repeat(500))), plays: 0, late: false },
  ],
  ['a file that never arrives', { make: (path) => stallingFiles.set(path, 0), plays: 0, late: true }],
  [
    // The element plays what it has, then waits for data that never comes.
    'a file that stops after four seconds',
    {
      make: (path) => {
        localFiles.set(path, wav(20));
        stallingFiles.set(path, 44 + 4 * 48000 * 2);
      },
      plays: 3,
      late: true,
    },
  ],
];

/** A file name of its own for each case, so that no answer of one reaches another. */
const fileFor = (...parts: string[]) => `/m/${parts.join('-').replace(/[^a-z0-9]+/gi, '-')}.wav`;

describe('players of local files', () => {
  for (const [player, { show }] of players) {
    it.each(faults)(`${player}: returns to idle and says so for %s`, async (name, fault) => {
      const path = fileFor(player, name);
      fault.make(path);
      const { a, button, idle, audio } = await show(path);
      expect(await a.page.textContent(button)).toBe(idle);
      expect(await note(a)).toBe('');
      // The element's own complaint about the file is what the page reports.
      a.errors.length = 0;
      await a.page.click(button);
      if (fault.late) {
        // It plays what it has, says it waits, and goes on waiting while no data comes...
        await expect
          .poll(async () => [await note(a), (await position(a, audio)) >= fault.plays], { timeout: 15_000 })
          .toEqual([WAITING, true]);
        await a.page.clock.runFor(20_000);
        expect(await note(a)).toBe(WAITING);
        expect(await a.page.textContent(button)).toBe('❚❚ Pause');
        // ... for half a minute.
        await a.page.clock.runFor(11_000);
      }
      await expect.poll(() => note(a), { timeout: 20_000 }).toBe(FAILED);
      expect(await a.page.textContent(button)).toBe(idle);
      expect(await a.page.$eval(audio, (e) => (e as HTMLAudioElement).paused)).toBe(true);
      a.errors.length = 0;
    });

    it.each([
      ["Chromium's element", false],
      ["an element that acts like WebKitGTK's", true],
    ])(`${player}: waits for data that comes late and plays on, with %s`, async (element, webKitLike) => {
      const path = fileFor(player, 'late', element);
      localFiles.set(path, wav(8));
      const stallAt = 3;
      stallingFiles.set(path, 44 + stallAt * 48000 * 2);
      const { a, button, idle, audio } = await show(path);
      if (webKitLike) await actLikeWebKitGtk(a.page);
      await a.page.click(button);
      // It plays what it has, then says it waits.
      await expect
        .poll(async () => [await note(a), (await position(a, audio)) > stallAt - 1], { timeout: 15_000 })
        .toEqual([WAITING, true]);
      // Twenty seconds without data.
      await a.page.clock.runFor(20_000);
      expect(await note(a)).toBe(WAITING);
      releaseStall(path);
      // The line goes as soon as the position moves on, and the file plays to its end.
      await expect.poll(() => note(a), { timeout: 10_000 }).toBe('');
      expect(await a.page.textContent(button)).toBe('❚❚ Pause');
      await expect.poll(() => a.page.textContent(button), { timeout: 15_000 }).toBe(idle);
      expect(await position(a, audio)).toBeGreaterThan(7.9);
      expect(await note(a)).toBe('');
    });
  }
});
