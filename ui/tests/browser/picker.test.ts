import { describe, expect, it } from 'vitest';
import { analysis, browserSuite, localFiles, wav, type App } from './harness';

const open = browserSuite();
const HOLD = { hold: true } as const;
const LOOP = 6;

/** A listening set as the engine names it, with its takes served as WAV tones of rising loudness. */
function takes(set: number, start = 62, broken: Record<string, Buffer | null> = {}) {
  const path = (name: string) => `/tmp/oxel_listen_1/${set}_${name}.wav`;
  const level: Record<string, number> = { before: 0.02, stop0: 0.1, stop25: 0.2, stop50: 0.5, stop100: 0.9 };
  for (const [name, l] of Object.entries(level)) {
    const bytes = name in broken ? broken[name] : wav(LOOP, l);
    if (bytes) localFiles.set(path(name), bytes);
    else localFiles.delete(path(name));
  }
  return {
    start,
    before: path('before'),
    stops: [
      { path: path('stop0'), gainDb: 2.5, noiseDb: -0.4 },
      { path: path('stop25'), gainDb: 2.5, noiseDb: -3.2 },
      { path: path('stop50'), gainDb: 2.5, noiseDb: -6.4 },
      { path: path('stop100'), gainDb: -1.5, noiseDb: -12.5 },
    ],
    auto: null,
  };
}

const text = (a: App, selector: string) => a.page.textContent(selector);
const stops = (a: App) =>
  a.page.$$eval('.lvl-stop', (l) =>
    l.map((e) => ({
      name: e.querySelector('.lvl-name')?.textContent,
      cls: e.className,
      checked: e.getAttribute('aria-checked'),
      tab: e.getAttribute('tabindex'),
      tag: e.querySelector('.lvl-tag')?.textContent ?? null,
    })),
  );
const onStop = async (a: App) => (await stops(a)).find((s) => s.checked === 'true')?.name;
const stopButton = (a: App, name: string) => a.page.locator('.lvl-stop', { hasText: name });
const pressed = (a: App) => a.page.$$eval('.abp .seg button[aria-pressed="true"]', (l) => l.map((e) => e.textContent));
const position = (a: App) => a.page.getAttribute('.abp-wave', 'aria-valuenow').then(Number);

/** Height and colour of the bar at `x` (CSS pixels) of the player's waveform. */
function bar(a: App, x: number) {
  return a.page.$eval(
    '.abp-wave canvas',
    (c, x) => {
      const canvas = c as HTMLCanvasElement;
      const g = canvas.getContext('2d')!;
      const column = g.getImageData(x, 0, 1, canvas.height).data;
      let height = 0;
      for (let y = 0; y < canvas.height; y++) if (column[y * 4 + 3] > 200) height++;
      const mid = Math.floor(canvas.height / 2) * 4;
      return { height, rgb: [column[mid], column[mid + 1], column[mid + 2]] };
    },
    x,
  );
}
const TEXT = [23, 23, 23];
const STRONG = [196, 196, 196];

async function loadedPlayer(start = 62): Promise<App> {
  const a = await open({ answers: { analyze_quality: { value: analysis(50, ['noise'], takes(1, start)) } } });
  await a.drop(['/m/talk.wav']);
  await a.page.waitForSelector('.abp-play:not([disabled])');
  return a;
}

describe('verdict and scale', () => {
  it("waits while listening, then shows the verdict with Auto's stop, its tag and its note", async () => {
    const a = await open({ answers: { analyze_quality: HOLD } });
    await a.drop(['/m/talk.wav']);
    expect(await text(a, '.sp-heard')).toBe('Listening to the recording…');
    expect(await a.page.getAttribute('.sp-line', 'class')).toBe('sp-line listening');
    expect(await a.page.getAttribute('.sp-heard', 'aria-live')).toBe('polite');
    expect(await text(a, '.abp-wait')).toBe('Getting the comparison ready…');
    expect(await onStop(a)).toBe('Volume only');
    expect(await a.page.$$('.lvl-tag')).toHaveLength(0);

    await a.settle(await a.waitForCall('analyze_quality'), { value: analysis(50, ['noise']) });
    await expect.poll(() => text(a, '.sp-heard')).toBe('Noise in the recording.');
    expect(await a.page.getAttribute('.sp-line', 'class')).toBe('sp-line warn');
    expect(await stops(a)).toEqual([
      { name: 'Volume only', cls: 'lvl-stop past', checked: 'false', tab: '-1', tag: null },
      { name: 'Light AI', cls: 'lvl-stop past', checked: 'false', tab: '-1', tag: null },
      { name: 'Strong AI', cls: 'lvl-stop past on', checked: 'true', tab: '0', tag: 'Auto' },
      { name: 'Rebuild', cls: 'lvl-stop', checked: 'false', tab: '-1', tag: null },
    ]);
    expect(await a.page.getAttribute('.lvl-scale', 'aria-label')).toBe('Sound');
    expect(await a.page.getAttribute('.lvl-fill', 'style')).toMatch(/width: 66\.66/);
    expect(await text(a, '.lvl-note')).toBe('Removes noise and room echo. Keeps your voice.');
    expect(await a.page.$$('.abp-wait, .abp')).toHaveLength(0);
  });

  it('tells heavy noise in the bad tone', async () => {
    const a = await open({ answers: { analyze_quality: { value: analysis(100, ['noise']) } } });
    await a.drop(['/m/talk.wav']);
    await expect.poll(() => text(a, '.sp-heard')).toBe('Heavy noise in the recording.');
    expect(await a.page.getAttribute('.sp-line', 'class')).toBe('sp-line bad');
    expect(await onStop(a)).toBe('Rebuild');
  });

  it("offers Auto's pick while another stop is chosen, and stores every choice", async () => {
    const a = await open({ storage: { tm_level_v1: 'auto' } });
    await a.drop(['/m/talk.wav']);
    await a.page.waitForSelector('.lvl-tag');
    expect(await a.page.$$('.lvl-reset')).toHaveLength(0);

    await stopButton(a, 'Light AI').click();
    expect(await a.storage('tm_level_v1')).toBe('25');
    expect(await text(a, '.lvl-note')).toBe(
      "Turns noise and room echo down a little. Keeps your voice. Use Auto's pick",
    );
    await a.page.click('.lvl-reset');
    expect(await a.storage('tm_level_v1')).toBe('auto');
    expect(await onStop(a)).toBe('Strong AI');
    expect(await a.page.$$('.lvl-reset')).toHaveLength(0);

    // Choosing the stop Auto would pick fixes it, with nothing to reset.
    await stopButton(a, 'Strong AI').click();
    expect(await a.storage('tm_level_v1')).toBe('50');
    expect(await a.page.$$('.lvl-reset')).toHaveLength(0);
  });

  it('steps through the stops with the arrow keys; at the end Auto becomes that fixed stop', async () => {
    const a = await open({ answers: { analyze_quality: { value: analysis(100, ['noise']) } } });
    await a.drop(['/m/talk.wav']);
    await a.page.waitForSelector('.lvl-tag');
    await a.page.focus('.lvl-stop.on');
    const focused = () => a.page.evaluate(() => document.activeElement?.querySelector('.lvl-name')?.textContent);
    const steps: [string, string, string][] = [
      ['ArrowRight', '100', 'Rebuild'],
      ['ArrowLeft', '50', 'Strong AI'],
      ['ArrowDown', '25', 'Light AI'],
      ['ArrowLeft', '0', 'Volume only'],
      ['ArrowLeft', '0', 'Volume only'],
      ['ArrowUp', '25', 'Light AI'],
    ];
    for (const [key, stored, name] of steps) {
      await a.page.keyboard.press(key);
      expect(await a.storage('tm_level_v1'), key).toBe(stored);
      expect(await onStop(a)).toBe(name);
      expect(await focused()).toBe(name);
    }
  });

  it('locks the stops during a run, which uses the chosen stop', async () => {
    const a = await open({ answers: { enhance_audio: HOLD } });
    await a.drop(['/m/talk.wav']);
    await a.page.waitForSelector('.lvl-tag');
    await stopButton(a, 'Light AI').click();
    await a.page.click('.go');
    expect((await a.enhanceCall(1)).req).toMatchObject({ strength: 25 });
    expect(await a.page.$$eval('.lvl-stop', (l) => l.map((e) => (e as HTMLButtonElement).disabled))).toEqual([
      true,
      true,
      true,
      true,
    ]);
    expect(await a.page.isDisabled('.lvl-reset')).toBe(true);
  });

  it('shows a failed analysis without Auto or player; Auto then selects stop 0', async () => {
    const a = await open({ answers: { analyze_quality: { error: 'err.badAudio' } } });
    await a.drop(['/m/talk.wav']);
    await expect.poll(() => text(a, '.sp-heard')).toBe("Couldn't analyze the recording.");
    expect(await a.page.getAttribute('.sp-line', 'class')).toBe('sp-line warn');
    expect(await onStop(a)).toBe('Volume only');
    expect(await a.page.$$('.lvl-tag, .abp, .abp-wait, .lvl-reset')).toHaveLength(0);
    await stopButton(a, 'Rebuild').click();
    expect(await onStop(a)).toBe('Rebuild');
    expect(await a.page.$$('.lvl-reset')).toHaveLength(0);
  });
});

describe('before/after player', () => {
  it('fetches every take once and shows where the excerpt lies in the recording', async () => {
    const a = await loadedPlayer(62);
    const set = takes(1);
    expect((await a.args('listen_audio')).map((x) => (x as { path: string }).path)).toEqual([
      set.before,
      ...set.stops.map((t) => t.path),
    ]);
    expect(await text(a, '.abp-time')).toBe('1:02');
    expect(await a.page.getAttribute('.abp-wave', 'aria-valuetext')).toBe('1:02');
    expect(await a.page.getAttribute('.abp-wave', 'aria-valuemax')).toBe(String(LOOP));
    expect(await a.page.getAttribute('.abp-play', 'aria-label')).toBe('Play');
    expect(await a.page.getAttribute('.abp-play', 'title')).toBe('Play and pause: Space');
    expect(await pressed(a)).toEqual(['After']);
    expect(await text(a, '.sp-change')).toBe('Volume +3 dB · Background −6 dB');
  });

  it('plays and pauses, and flips sides without moving the position', async () => {
    const a = await loadedPlayer();
    const label = () => a.page.getAttribute('.abp-play', 'aria-label');
    await a.page.click('.abp-play');
    await expect.poll(label).toBe('Pause');
    // The position runs on the audio clock.
    await expect.poll(() => position(a), { timeout: 5000 }).toBeGreaterThanOrEqual(1);
    await a.page.click('.abp-play');
    expect(await a.page.getAttribute('.abp-play', 'aria-label')).toBe('Play');
    const at = await a.page.getAttribute('.abp-wave', 'aria-valuetext');
    await a.page.waitForTimeout(300);
    expect(await a.page.getAttribute('.abp-wave', 'aria-valuetext')).toBe(at);

    // B flips the side, anywhere but in a field; the position stays.
    await a.page.keyboard.press('b');
    expect(await pressed(a)).toEqual(['Before']);
    expect(await a.page.getAttribute('.abp-wave', 'aria-valuetext')).toBe(at);
    await a.page.keyboard.press('Shift+B');
    expect(await pressed(a)).toEqual(['After']);
    await a.page.evaluate(() => document.body.append(Object.assign(document.createElement('input'), { id: 'typing' })));
    await a.page.focus('#typing');
    await a.page.keyboard.press('b');
    await a.page.keyboard.press(' ');
    expect(await a.page.inputValue('#typing')).toBe('b ');
    expect(await pressed(a)).toEqual(['After']);
    expect(await a.page.getAttribute('.abp-play', 'aria-label')).toBe('Play');

    // Space plays from the page; on a focused button it presses that button instead.
    await a.page.evaluate(() => (document.activeElement as HTMLElement).blur());
    await a.page.keyboard.press(' ');
    await expect.poll(label).toBe('Pause');
    await a.page.focus('.abp .seg button:first-child');
    await a.page.keyboard.press(' ');
    expect(await pressed(a)).toEqual(['Before']);
    expect(await a.page.getAttribute('.abp-play', 'aria-label')).toBe('Pause');
    // A held key repeats nothing.
    await a.page.evaluate(() => (document.activeElement as HTMLElement).blur());
    await a.page.evaluate(() => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'b', repeat: true })));
    expect(await pressed(a)).toEqual(['Before']);
  });

  it('seeks by pointer and keys, within the loop', async () => {
    const a = await loadedPlayer();
    const box = (await a.page.locator('.abp-wave').boundingBox())!;
    const y = box.y + box.height / 2;
    await a.page.mouse.move(box.x + box.width / 2, y);
    await a.page.mouse.down();
    expect(await text(a, '.abp-time')).toBe('1:05');
    // Dragged beyond the end: the last hundredth of the loop.
    await a.page.mouse.move(box.x + box.width + 80, y);
    await a.page.mouse.up();
    expect(await position(a)).toBe(6);
    expect(await text(a, '.abp-time')).toBe('1:07');
    await a.page.keyboard.press('Home');
    expect(await text(a, '.abp-time')).toBe('1:02');
    await a.page.keyboard.press('ArrowRight');
    await a.page.keyboard.press('ArrowRight');
    expect(await text(a, '.abp-time')).toBe('1:04');
    for (let i = 0; i < 3; i++) await a.page.keyboard.press('ArrowLeft');
    expect(await text(a, '.abp-time')).toBe('1:02');
  });

  it('draws the heard take, darker left of the playhead, and moves to the other take', async () => {
    const a = await loadedPlayer();
    const width = (await a.page.locator('.abp-wave').boundingBox())!.width;
    await expect.poll(async () => (await bar(a, 0)).height).toBeGreaterThan(2);
    expect((await bar(a, 0)).rgb).toEqual(STRONG);
    await a.page.focus('.abp-wave');
    for (let i = 0; i < 3; i++) await a.page.keyboard.press('ArrowRight');
    // Half the loop: the bars of the first half are played.
    await expect.poll(async () => (await bar(a, 0)).rgb).toEqual(TEXT);
    const last = (Math.floor(Math.round(width) / 3) - 1) * 3;
    expect((await bar(a, last)).rgb).toEqual(STRONG);
    const after = (await bar(a, 0)).height;
    // The before take is far quieter.
    await a.page.keyboard.press('b');
    await expect.poll(async () => (await bar(a, 0)).height).toBeLessThan(after / 2);
  });

  it('hears a newly chosen stop as after, with its own change line', async () => {
    const a = await loadedPlayer();
    await a.page.click('.abp .seg button:first-child');
    expect(await pressed(a)).toEqual(['Before']);
    await stopButton(a, 'Rebuild').click();
    expect(await pressed(a)).toEqual(['After']);
    expect(await text(a, '.sp-change')).toBe('Volume −1 dB · Background −13 dB');
    await stopButton(a, 'Volume only').click();
    expect(await text(a, '.sp-change')).toBe('Volume +3 dB');
    expect(await a.page.isDisabled('.abp-play')).toBe(false);
    expect(await a.calls('listen_audio')).toHaveLength(5);
  });

  it.each([
    ['a take that cannot be fetched', null],
    ['a take that cannot be decoded', Buffer.from('RIFF....not audio at all')],
  ])('shows only its failure after %s; the picker keeps working', async (_name, bytes) => {
    const set = takes(1, 0, { stop25: bytes });
    const a = await open({ answers: { analyze_quality: { value: analysis(50, ['noise'], set) } } });
    await a.drop(['/m/talk.wav']);
    await expect.poll(() => text(a, '.abp-fail')).toBe('The excerpt could not be played.');
    expect(await a.page.$$('.abp')).toHaveLength(0);
    await stopButton(a, 'Rebuild').click();
    expect(await a.storage('tm_level_v1')).toBe('100');
    expect(await text(a, '.abp-fail')).toBe('The excerpt could not be played.');
    expect(await text(a, '.sp-change')).toBe('Volume −1 dB · Background −13 dB');
    a.errors.length = 0;
  });

  it('starts a new player for the listening set of a new first file', async () => {
    const a = await loadedPlayer();
    await a.page.click('.abp-play');
    const second = takes(2, 0);
    await a.setAnswer('analyze_quality', { value: analysis(0, ['preserve'], second) });
    await a.page.click('button[aria-label="Remove talk.wav"]');
    await a.drop(['/m/other.wav']);
    await expect.poll(() => text(a, '.sp-heard')).toBe('Clean recording. No AI needed.');
    await a.page.waitForSelector('.abp-play:not([disabled])');
    expect(await a.page.getAttribute('.abp-play', 'aria-label')).toBe('Play');
    expect(await text(a, '.abp-time')).toBe('0:00');
    const paths = (await a.args('listen_audio')).map((x) => (x as { path: string }).path);
    expect(paths.slice(5)).toEqual([second.before, ...second.stops.map((t) => t.path)]);
    // Auto picks stop 0 here: no background part.
    expect(await text(a, '.sp-change')).toBe('Volume +3 dB');
  });
});
