import { describe, expect, it } from 'vitest';
import { actLikeWebKitGtk, browserSuite, localFiles, stallingFiles, wav, type App } from './harness';

const open = browserSuite();
const HOLD = { hold: true } as const;
const peaks = Array.from({ length: 600 }, (_, i) => Math.abs(Math.sin(i / 20)));

/** One 10-second recording with the options open. */
async function editor(): Promise<App> {
  const a = await open({
    storage: { tm_level_v1: '0' },
    answers: { waveform_data: { value: { duration: 10, peaks } }, enhance_audio: HOLD },
  });
  await a.drop(['/m/talk.wav']);
  await a.page.click('.more summary');
  await a.page.waitForSelector('.trim');
  return a;
}

const handle = (a: App, which: 'start' | 'end') =>
  a.page.$eval(`.trim-${which}`, (e) => ({
    min: Number(e.getAttribute('aria-valuemin')),
    max: Number(e.getAttribute('aria-valuemax')),
    now: Number(e.getAttribute('aria-valuenow')),
    text: e.getAttribute('aria-valuetext'),
    left: (e as HTMLElement).style.left,
  }));
const times = (a: App) => a.page.textContent('.trim-times');
const hasReset = async (a: App) => (await a.page.$$('.trim-foot .linkbtn')).length > 0;

/** Sets the selection to 2.0 s - 4.3 s by keys, and notes where the element stands at each pause. */
async function selectTwoToFourPointThree(a: App) {
  await a.page.focus('.trim-start');
  await a.page.keyboard.press('Shift+ArrowRight');
  await a.page.keyboard.press('Shift+ArrowRight');
  await a.page.focus('.trim-end');
  await a.page.keyboard.press('Home');
  await a.page.keyboard.press('Shift+ArrowRight');
  await a.page.keyboard.press('Shift+ArrowRight');
  expect((await handle(a, 'end')).now).toBe(4.3);
  await a.page.$eval('.trim audio', (e) =>
    e.addEventListener('pause', () => e.setAttribute('data-paused-at', String((e as HTMLAudioElement).currentTime))),
  );
}

/** Where the element stood when it last reported a pause. */
const pausedAt = async (a: App) => Number(await a.page.getAttribute('.trim audio', 'data-paused-at'));

/** The trim the run sends. */
async function sentTrim(a: App) {
  await a.page.click('.go');
  const { req } = await a.enhanceCall(1);
  return [req.trimStart, req.trimEnd] as [number | null, number | null];
}

/** Drags a handle to a fraction of the track's width (may lie outside 0 to 1). */
async function drag(a: App, which: 'start' | 'end', fraction: number) {
  const track = (await a.page.locator('.trim-track').boundingBox())!;
  const box = (await a.page.locator(`.trim-${which}`).boundingBox())!;
  const y = box.y + box.height / 2;
  await a.page.mouse.move(box.x + box.width / 2, y);
  await a.page.mouse.down();
  await a.page.mouse.move(track.x + track.width * fraction, y, { steps: 4 });
  await a.page.mouse.up();
}

describe('trim editor', () => {
  it('shows the full selection of a lone recording over its drawn peaks', async () => {
    const a = await editor();
    expect(await a.page.textContent('.trim-label')).toBe('Trim start/end');
    expect(await times(a)).toBe('0:00 – 0:10 · 0:10');
    expect(await handle(a, 'start')).toEqual({ min: 0, max: 9.7, now: 0, text: '0:00', left: '0%' });
    expect(await handle(a, 'end')).toEqual({ min: 0.3, max: 10, now: 10, text: '0:10', left: '100%' });
    expect(await a.page.getAttribute('.trim-start', 'aria-label')).toBe('Start');
    expect(await a.page.getAttribute('.trim-end', 'tabindex')).toBe('0');
    expect(await hasReset(a)).toBe(false);
    // The options opened after the peaks arrived: the canvas is drawn at its real size.
    const drawn = await a.page.$eval('.trim-peaks', (c) => {
      const canvas = c as HTMLCanvasElement;
      const data = canvas.getContext('2d')!.getImageData(0, 0, canvas.width, canvas.height).data;
      let painted = 0;
      for (let i = 3; i < data.length; i += 4) if (data[i] > 0) painted++;
      return { width: canvas.width, clientWidth: canvas.clientWidth, painted };
    });
    expect(drawn.width).toBe(drawn.clientWidth);
    expect(drawn.width).toBeGreaterThan(100);
    expect(drawn.painted).toBeGreaterThan(1000);

    // A second recording: no trim.
    await a.drop(['/m/more.wav']);
    await a.page.waitForSelector('.files');
    expect(await a.page.$$('.trim')).toHaveLength(0);
  });

  it('moves each handle by keys within its limits, and the run sends the selection', async () => {
    const a = await editor();
    const steps: ['start' | 'end', string, number][] = [
      ['start', 'End', 9.7],
      ['start', 'ArrowRight', 9.7],
      ['start', 'Shift+ArrowLeft', 8.7],
      ['start', 'ArrowLeft', 8.6],
      ['start', 'Home', 0],
      ['start', 'Shift+ArrowRight', 1],
      ['start', 'ArrowRight', 1.1],
      ['end', 'Home', 1.4],
      ['end', 'Shift+ArrowRight', 2.4],
      ['end', 'End', 10],
      ['end', 'Shift+ArrowLeft', 9],
      ['end', 'ArrowUp', 9],
    ];
    for (const [which, key, now] of steps) {
      await a.page.focus(`.trim-${which}`);
      await a.page.keyboard.press(key);
      expect((await handle(a, which)).now, `${which} ${key}`).toBe(now);
    }
    expect(await times(a)).toBe('0:01 – 0:09 · 0:07');
    expect(await handle(a, 'start')).toMatchObject({ max: 8.7, text: '0:01' });
    expect(await hasReset(a)).toBe(true);
    const [start, end] = await sentTrim(a);
    expect(start).toBeCloseTo(1.1, 9);
    expect(end).toBeCloseTo(9, 9);
  });

  it('drags the handles, never closer than 0.3 s, and dims what is cut away', async () => {
    const a = await editor();
    await drag(a, 'end', 0.5);
    expect((await handle(a, 'end')).now).toBe(5);
    await drag(a, 'start', 1.4);
    expect((await handle(a, 'start')).now).toBe(4.7);
    await drag(a, 'end', -0.5);
    expect((await handle(a, 'end')).now).toBe(5);
    await drag(a, 'start', 0.2);
    expect((await handle(a, 'start')).now).toBe(2);
    expect(await a.page.$$eval('.trim-dim', (l) => l.map((e) => (e as HTMLElement).style.cssText))).toEqual([
      'left: 0px; width: 20%;',
      'left: 50%; right: 0px;',
    ]);
    expect(await times(a)).toMatch(/^0:02 – 0:05 · /);

    await a.page.click('.trim-foot .linkbtn');
    expect(await times(a)).toBe('0:00 – 0:10 · 0:10');
    expect(await hasReset(a)).toBe(false);
    expect(await sentTrim(a)).toEqual([null, null]);
  });

  it('counts a selection within 0.05 s of both ends as the whole recording', async () => {
    const a = await editor();
    await drag(a, 'start', 0.003);
    await drag(a, 'end', 0.998);
    const [start, end] = [(await handle(a, 'start')).now, (await handle(a, 'end')).now];
    expect([start, end]).toEqual([0, 10]);
    expect(await hasReset(a)).toBe(false);
    expect(await sentTrim(a)).toEqual([null, null]);
  });

  it('plays the selection from its start and stops at its end', async () => {
    localFiles.set('/m/talk.wav', wav(10));
    const a = await editor();
    await selectTwoToFourPointThree(a);

    const button = a.page.locator('.trim-play');
    expect(await button.textContent()).toBe('▸ Play selection');
    expect(await a.page.getAttribute('.trim audio', 'preload')).toBe('none');
    expect(await a.page.getAttribute('.trim audio', 'src')).toMatch(/\/local\/m\/talk\.wav$/);
    await button.click();
    await expect.poll(() => button.textContent()).toBe('❚❚ Pause');
    await a.page.waitForSelector('.trim-playhead');
    const head = await a.page.$eval('.trim-playhead', (e) => parseFloat((e as HTMLElement).style.left));
    expect(head).toBeGreaterThanOrEqual(20);
    expect(head).toBeLessThan(43.5);
    await expect.poll(() => button.textContent(), { timeout: 5000 }).toBe('▸ Play selection');
    // At the end handle, not at the next of the element's coarse time updates.
    const stoppedAt = await pausedAt(a);
    expect(stoppedAt).toBeGreaterThanOrEqual(4.3);
    expect(stoppedAt).toBeLessThan(4.35);
    expect(await a.page.$$('.trim-playhead')).toHaveLength(0);
    // Another file in its place is again loaded only when played.
    expect(await a.page.getAttribute('.trim audio', 'preload')).toBe('none');

    // Pressed while playing, it pauses.
    await button.click();
    await expect.poll(() => button.textContent()).toBe('❚❚ Pause');
    await button.click();
    await expect.poll(() => button.textContent()).toBe('▸ Play selection');
    expect(await a.page.$eval('.trim audio', (e) => (e as HTMLAudioElement).paused)).toBe(true);
  });

  // Pressed as a listener presses it: to the end, and paused a second in.
  it.each(
    [
      ['end', 'end', 'end'],
      ['end', 'pause', 'end'],
      ['end', 'end', 'pause', 'end'],
    ].map((p) => [p.join(', '), p]),
  )("stops at the end handle each time, pressed %s, on an element that acts like WebKitGTK's", async (_, presses) => {
    localFiles.set('/m/talk.wav', wav(10));
    const a = await editor();
    await actLikeWebKitGtk(a.page);
    await selectTwoToFourPointThree(a);
    const button = a.page.locator('.trim-play');
    for (const [i, press] of (presses as string[]).entries()) {
      const what = `press ${i + 1} (${press})`;
      await button.click();
      await expect.poll(() => button.textContent(), { message: what }).toBe('❚❚ Pause');
      if (press === 'pause') {
        await expect
          .poll(() => a.page.$eval('.trim audio', (e) => (e as HTMLAudioElement).currentTime))
          .toBeGreaterThan(2.5);
        await button.click();
      }
      await expect.poll(() => button.textContent(), { timeout: 5000, message: what }).toBe('▸ Play selection');
      const at = await pausedAt(a);
      if (press === 'end') {
        expect(at, what).toBeGreaterThanOrEqual(4.3);
        expect(at, what).toBeLessThan(4.35);
      } else {
        expect(at, what).toBeGreaterThan(2.5);
        expect(at, what).toBeLessThan(4.3);
      }
      expect(await a.page.$$('.play-failed, .play-wait'), what).toHaveLength(0);
    }
  });

  // What WebKitGTK's element does now and then once late data has come.
  it.each([
    ['leaps ahead by as long as it waited', 'leap'],
    ['stands still although all its data is in', 'stick'],
  ])('plays on from where the element stood when it %s, to the end handle', async (_, misstep) => {
    localFiles.set('/m/talk.wav', wav(10));
    const a = await editor();
    await actLikeWebKitGtk(a.page);
    await a.page.focus('.trim-end');
    await a.page.keyboard.press('Shift+ArrowLeft');
    await a.page.keyboard.press('Shift+ArrowLeft');
    expect((await handle(a, 'end')).now).toBe(8);
    await a.page.$eval('.trim audio', (e) => {
      const times: number[] = [];
      (window as any).__times = times;
      e.addEventListener('timeupdate', () => times.push((e as HTMLAudioElement).currentTime));
      e.addEventListener('pause', () => e.setAttribute('data-paused-at', String((e as HTMLAudioElement).currentTime)));
    });
    const button = a.page.locator('.trim-play');
    await button.click();
    await expect
      .poll(() => a.page.$eval('.trim audio', (e) => (e as HTMLAudioElement).currentTime), { timeout: 5000 })
      .toBeGreaterThan(1);
    const stood = await a.page.$eval(
      '.trim audio',
      (e, how) => {
        const el = e as HTMLAudioElement;
        const at = el.currentTime;
        if (how === 'leap') {
          el.currentTime = at + 5;
        } else {
          // Its position reads the same until the file is loaded again.
          const real = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'currentTime')!;
          let frozen: number | null = at;
          Object.defineProperty(el, 'currentTime', {
            configurable: true,
            get: () => frozen ?? real.get!.call(el),
            set: (v: number) => real.set!.call(el, v),
          });
          el.addEventListener('loadstart', () => (frozen = null), { once: true });
        }
        return at;
      },
      misstep,
    );
    await expect.poll(() => button.textContent(), { timeout: 15_000 }).toBe('▸ Play selection');
    // What lay after where it stood was played.
    const times = await a.page.evaluate(() => (window as any).__times as number[]);
    expect(times.filter((t) => t > stood + 1 && t < stood + 4).length).toBeGreaterThan(4);
    const at = await pausedAt(a);
    expect(at).toBeGreaterThanOrEqual(8);
    expect(at).toBeLessThan(8.05);
    expect(await a.page.$$('.play-failed')).toHaveLength(0);
  });

  it('takes a start back when pressed again before the file has arrived', async () => {
    stallingFiles.set('/m/talk.wav', 0);
    const a = await editor();
    await a.page.focus('.trim-start');
    await a.page.keyboard.press('Shift+ArrowRight');
    const button = a.page.locator('.trim-play');
    await button.click();
    await button.click();
    // Long past the time a start may take: nothing plays, nothing failed.
    await a.page.waitForTimeout(10_000);
    expect(await button.textContent()).toBe('▸ Play selection');
    expect(await a.page.$$('.play-failed')).toHaveLength(0);
    expect(await a.page.$eval('.trim audio', (e) => (e as HTMLAudioElement).paused)).toBe(true);
    // Again loaded only when played.
    expect(await a.page.getAttribute('.trim audio', 'preload')).toBe('none');
  });
});
