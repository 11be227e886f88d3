// The two players of local files (the result and the trim selection) when the
// element cannot play what it is given.
import { describe, expect, it } from 'vitest';
import { browserSuite, localFiles, stallingFiles, wav, type App } from './harness';

const open = browserSuite();
const FAILED = 'The excerpt could not be played.';

interface Player {
  /** Opens the page with the player shown for a local file at `path`; answers its button. */
  show(path: string): Promise<{ a: App; button: string; idle: string; audio: string }>;
}

const players: [string, Player][] = [
  [
    'the result player',
    {
      async show(path) {
        const a = await open({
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

interface Fault {
  make(path: string): void;
  /** Seconds the element plays before the fault shows. */
  plays: number;
}

const faults: [string, Fault][] = [
  [
    'a file it cannot decode',
    { make: (path) => localFiles.set(path, Buffer.from('not audio at all '.repeat(500))), plays: 0 },
  ],
  ['a file that never arrives', { make: (path) => stallingFiles.set(path, 0), plays: 0 }],
  [
    // The element plays what it has, then waits for data that never comes.
    'a file that stops after four seconds',
    {
      make: (path) => {
        localFiles.set(path, wav(20));
        stallingFiles.set(path, 44 + 4 * 48000 * 2);
      },
      plays: 3,
    },
  ],
];

describe('players of local files', () => {
  for (const [player, { show }] of players) {
    it.each(faults)(`${player}: returns to idle and says so for %s`, async (_, fault) => {
      const path = `/m/${player.replace(/ /g, '-')}-${faults.findIndex(([, f]) => f === fault)}.wav`;
      fault.make(path);
      const { a, button, idle, audio } = await show(path);
      expect(await a.page.textContent(button)).toBe(idle);
      expect(await a.page.$$('.play-failed')).toHaveLength(0);
      // The element's own complaint about the file is what the page reports.
      a.errors.length = 0;
      await a.page.click(button);
      await expect.poll(() => a.page.textContent('.play-failed'), { timeout: 20_000 }).toBe(FAILED);
      expect(await a.page.textContent(button)).toBe(idle);
      expect(await a.page.$eval(audio, (e) => (e as HTMLAudioElement).paused)).toBe(true);
      expect(await a.page.$eval(audio, (e) => (e as HTMLAudioElement).currentTime)).toBeGreaterThanOrEqual(fault.plays);
      a.errors.length = 0;
    });
  }
});
