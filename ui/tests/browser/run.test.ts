import { describe, expect, it } from 'vitest';
import { analysis, browserSuite, localFiles, wav, type App, type OpenOptions } from './harness';

const openApp = browserSuite();
const HOLD = { hold: true } as const;

function open(options: OpenOptions = {}): Promise<App> {
  return openApp({ ...options, answers: { enhance_audio: HOLD, ...options.answers } });
}

const out = (path: string, format = 'm4a') => path.replace(/\.\w+$/, ` (enhanced).${format}`);
const text = (a: App, selector: string) => a.page.textContent(selector);

/** Runs file n to its end with the given answer. */
async function finish(a: App, n: number, outcome: { value: unknown } | { error: unknown }) {
  const { call } = await a.enhanceCall(n);
  await a.settle(call, outcome);
}

describe('requests', () => {
  it('sends a fixed stop for every file with all eight keys, the bit rate only for m4a', async () => {
    const a = await open({ storage: { tm_level_v1: '25' } });
    const files = ['/m/1.wav', '/m/2.wav', '/m/3.wav'];
    await a.drop(files);
    expect(await text(a, '.go')).toBe('Improve the sound in 3 files');
    await a.page.click('.go');
    for (const [i, path] of files.entries()) {
      const { req } = await a.enhanceCall(i + 1);
      expect(Object.keys(req)).toEqual([
        'inputPath',
        'strength',
        'format',
        'outputPath',
        'outputDir',
        'trimStart',
        'trimEnd',
        'bitrate',
      ]);
      expect(req).toEqual({
        inputPath: path,
        strength: 25,
        format: 'm4a',
        outputPath: null,
        outputDir: null,
        trimStart: null,
        trimEnd: null,
        bitrate: 256,
      });
      await finish(a, i + 1, { value: { outputPath: out(path) } });
    }
    await a.page.waitForSelector('.done-panel');
    const cmds = (await a.calls())
      .map((c) => c.cmd)
      .filter((c) => ['begin_run', 'enhance_audio', 'end_run'].includes(c));
    expect(cmds).toEqual(['begin_run', 'enhance_audio', 'enhance_audio', 'enhance_audio', 'end_run']);
    expect(await text(a, '.done-panel h2')).toBe('Done');
    expect(await text(a, '.done-line')).toBe('3 files enhanced — saved in the folder m');

    // Again, as FLAC: no bit rate.
    await a.page.click('text=Start over');
    await a.drop(['/m/4.wav']);
    await a.page.click('.more summary');
    await a.page.click('.seg >> text=FLAC');
    await a.page.click('.go');
    const { req } = await a.enhanceCall(4);
    expect(req).toMatchObject({ inputPath: '/m/4.wav', strength: 25, format: 'flac', bitrate: null });
  });

  it('sends the stored older treatment as stop 50', async () => {
    const a = await open({ storage: { tm_treatment_v1: 'ai', tm_format: 'wav' } });
    await a.drop(['/m/1.wav']);
    await a.page.click('.go');
    expect((await a.enhanceCall(1)).req).toMatchObject({ strength: 50, format: 'wav', bitrate: null });
  });

  it('decides Auto per file: the shown analysis for the first, a plain analysis for the others', async () => {
    const a = await open({ storage: { tm_level_v1: 'auto', tm_bitrate: '128' }, answers: { analyze_quality: HOLD } });
    await a.drop(['/m/1.wav', '/m/2.wav', '/m/3.wav']);
    expect(await text(a, '.sp-foot')).toBe('Each file gets its own choice. You are listening to the first file: 1.wav');
    const shown = await a.waitForCall('analyze_quality');
    expect(shown.args).toEqual({ path: '/m/1.wav', listen: true });
    expect(await a.page.isDisabled('.go')).toBe(true);
    await a.settle(shown, { value: analysis(100, ['noise']) });
    await a.page.click('.go');

    expect((await a.enhanceCall(1)).req).toMatchObject({ inputPath: '/m/1.wav', strength: 100, bitrate: 128 });
    await finish(a, 1, { value: { outputPath: out('/m/1.wav') } });

    const second = await a.waitForCall('analyze_quality', 2);
    expect(second.args).toEqual({ path: '/m/2.wav' });
    expect(await text(a, '.prog-stage')).toBe('Choosing the right treatment… (2/3)');
    await a.settle(second, { error: 'err.badAudio' });
    expect((await a.enhanceCall(2)).req).toMatchObject({ inputPath: '/m/2.wav', strength: 0 });
    await finish(a, 2, { value: { outputPath: out('/m/2.wav') } });

    const third = await a.waitForCall('analyze_quality', 3);
    expect(third.args).toEqual({ path: '/m/3.wav' });
    await a.settle(third, { value: analysis(30, ['noise']) });
    expect((await a.enhanceCall(3)).req).toMatchObject({ inputPath: '/m/3.wav', strength: 30 });
    expect(await a.calls('analyze_quality')).toHaveLength(3);
  });
});

describe('progress', () => {
  it('shows the stage, position and overall percentage, and ignores late messages of a settled file', async () => {
    const a = await open({ storage: { tm_level_v1: '50' } });
    await a.drop(['/m/1.wav', '/m/2.wav', '/m/3.wav']);
    await a.page.click('.go');
    const first = await a.enhanceCall(1);
    expect(await text(a, '.prog-stage')).toBe('Starting… (1/3)');
    expect(await a.page.getAttribute('.prog-bar', 'class')).toBe('prog-bar indet');
    await a.post(first.channel, { progress: 25, stage: 'restoring', etaSecs: null });
    expect(await text(a, '.files li.on .file-stage')).toBe('Restoring the voice');
    await a.settle(first.call, { value: { outputPath: out('/m/1.wav') } });

    const second = await a.enhanceCall(2);
    await a.post(second.channel, { progress: 40, stage: 'restoring', etaSecs: null });
    expect(await text(a, '.prog-stage')).toBe('Restoring the voice… (2/3)');
    expect(await text(a, '.prog-pct')).toBe('47%');
    expect(await a.page.getAttribute('.prog-bar span', 'style')).toMatch(/width: 46\.66/);
    expect(await text(a, '.sr-only')).toBe('Restoring the voice (2/3)');

    // A message that arrives on file 1's channel after its answer.
    await a.post(first.channel, { progress: 100, stage: 'done', etaSecs: null });
    await a.page.waitForTimeout(50);
    expect(await text(a, '.prog-stage')).toBe('Restoring the voice… (2/3)');
    expect(await text(a, '.prog-pct')).toBe('47%');
    expect(await a.page.$$eval('.files li', (l) => l.map((e) => e.className))).toEqual(['done', 'on', '']);
  });

  it('estimates the time left for one recording from its length, then from its rate', async () => {
    const t0 = Date.UTC(2025, 0, 1);
    const a = await open({
      storage: { tm_level_v1: '0' },
      clockAt: t0,
      answers: { waveform_data: { value: { duration: 60, peaks: [0.3, 0.6] } } },
    });
    await a.drop(['/m/talk.wav']);
    await expect.poll(() => text(a, '.recording-dur')).toBe('1:00');
    await a.page.click('.go');
    const { channel } = await a.enhanceCall(1);
    await a.post(channel, { progress: 8, stage: 'loading', etaSecs: null });
    expect(await text(a, '.prog-time')).toBe('≈ 31 s left');
    expect(await text(a, '.prog-pct')).toBe('8%');
    await a.page.clock.runFor(10_000);
    await expect.poll(() => text(a, '.prog-time')).toBe('≈ 21 s left');
    await a.page.clock.runFor(20_000);
    await expect.poll(() => text(a, '.prog-time')).toBe('≈ 5 s left');
    await a.post(channel, { progress: 25, stage: 'restoring', etaSecs: null });
    // 30 s for 25 %: 90 s to go.
    await expect.poll(() => text(a, '.prog-time')).toBe('≈ 2 min left');
    await a.post(channel, { progress: 97, stage: 'mastering', etaSecs: null });
    await expect.poll(() => text(a, '.prog-time')).toBe('almost done…');
    expect(await text(a, '.prog-stage')).toBe('Mastering…');
  });
});

describe('cancelling', () => {
  it('stops during file 2 of 3: nothing more is sent and the files left are offered', async () => {
    const a = await open({ storage: { tm_level_v1: '0' } });
    await a.drop(['/m/1.wav', '/m/2.wav', '/m/3.wav']);
    await a.page.click('.go');
    await finish(a, 1, { value: { outputPath: out('/m/1.wav') } });
    const second = await a.enhanceCall(2);
    await a.page.click('.cancel');
    expect(await text(a, '.cancel')).toBe('Stopping…');
    expect(await a.page.isDisabled('.cancel')).toBe(true);
    await a.waitForCall('cancel_job');
    await a.settle(second.call, { error: 'err.cancelled' });
    await a.waitForCall('end_run');
    await a.page.waitForSelector('.note');
    expect(await text(a, '.note')).toBe('Stopped. The file being improved when you cancelled was not saved.');
    expect(await text(a, '.go')).toBe('Improve the 2 files that are left');
    expect(await a.calls('enhance_audio')).toHaveLength(2);
    expect(await a.calls('cancel_job')).toHaveLength(1);
    expect(await a.page.$$eval('.files li', (l) => l.map((e) => e.className))).toEqual(['done', '', '']);

    // The button runs only those two.
    await a.page.click('.go');
    expect((await a.enhanceCall(3)).req).toMatchObject({ inputPath: '/m/2.wav' });
  });

  it('a cancel during an Auto analysis stops before the file is sent', async () => {
    const a = await open({ storage: { tm_level_v1: 'auto' }, answers: { analyze_quality: HOLD } });
    await a.drop(['/m/1.wav', '/m/2.wav']);
    await a.settle(await a.waitForCall('analyze_quality'), { value: analysis(0, ['preserve']) });
    await a.page.click('.go');
    await finish(a, 1, { value: { outputPath: out('/m/1.wav') } });
    const analysing = await a.waitForCall('analyze_quality', 2);
    await a.page.click('.cancel');
    await a.settle(analysing, { value: analysis(50, ['noise']) });
    await a.page.waitForSelector('.note');
    expect(await text(a, '.note')).toBe('Stopped. The file being improved when you cancelled was not saved.');
    expect(await a.calls('enhance_audio')).toHaveLength(1);
    expect(await text(a, '.go')).toBe('Improve the file that is left');
  });

  it('a cancel that the engine finishes anyway ends the run between files', async () => {
    const a = await open({ storage: { tm_level_v1: '0' }, focused: false });
    await a.drop(['/m/1.wav', '/m/2.wav']);
    await a.page.click('.go');
    const first = await a.enhanceCall(1);
    await a.page.click('.cancel');
    await a.settle(first.call, { value: { outputPath: out('/m/1.wav') } });
    await a.page.waitForSelector('.note');
    expect(await text(a, '.note')).toBe('Stopped. The files that were finished are saved.');
    expect(await a.calls('enhance_audio')).toHaveLength(1);
    expect(await a.calls('plugin:notification|notify')).toHaveLength(0);
  });

  it('a cancel on the last file that finishes anyway changes nothing', async () => {
    const a = await open({ storage: { tm_level_v1: '0' }, focused: false });
    await a.drop(['/m/1.wav']);
    await a.page.click('.go');
    const only = await a.enhanceCall(1);
    await a.page.click('.cancel');
    await a.settle(only.call, { value: { outputPath: out('/m/1.wav') } });
    await a.page.waitForSelector('.done-panel');
    expect(await a.page.isVisible('.note')).toBe(false);
    expect(await a.args('plugin:notification|notify')).toEqual([
      { title: 'Tessmaril', body: '1 (enhanced).m4a is ready' },
    ]);
  });
});

describe('results', () => {
  it("names a write failure's folder, offers another folder and retries only the failed file", async () => {
    const a = await open({
      storage: { tm_level_v1: '50', tm_format: 'wav' },
      answers: { 'plugin:dialog|open': { value: '/home/ann/Out' } },
    });
    await a.drop(['/home/ann/Export/a.wav', '/home/ann/Export/b.wav']);
    await a.page.click('.go');
    await finish(a, 1, { value: { outputPath: out('/home/ann/Export/a.wav', 'wav') } });
    await finish(a, 2, { error: 'err.cantWriteHere' });
    await a.page.waitForSelector('.failed-box');
    expect(await text(a, '.failed-box p')).toBe(
      "b.wav: Tessmaril can't save in the folder Export. It is read-only, or Tessmaril isn't allowed to write there. Choose another folder.",
    );
    expect(await text(a, '.done-panel h2')).toBe('1 of 2 files done');
    expect(await a.page.getAttribute('.files li.failed .file-failed', 'title')).toMatch(
      /^Tessmaril can't save in the folder Export\./,
    );
    await a.page.click('.failed-box button');
    expect((await a.waitForCall('plugin:dialog|open')).args).toEqual({
      directory: true,
      multiple: false,
      title: 'Choose where to save the enhanced files',
    });
    const { req } = await a.enhanceCall(3);
    expect(req).toMatchObject({ inputPath: '/home/ann/Export/b.wav', outputDir: '/home/ann/Out' });
    await finish(a, 3, { value: { outputPath: '/home/ann/Out/b (enhanced).wav' } });
    await a.page.waitForSelector('.done-panel h2:text("Done")');
    expect(await a.calls('enhance_audio')).toHaveLength(3);
    expect(await text(a, '.done-line')).toBe('2 files enhanced — saved in more than one folder');
    expect(await text(a, '.outdir')).toBe('Saves to: Out · Change · Save next to the original');
    await a.page.click('.outdir >> text=Save next to the original');
    expect(await a.page.isVisible('.outdir')).toBe(false);
  });

  it('shows a lone failure without the file name and retries through the done panel', async () => {
    const a = await open({ storage: { tm_level_v1: '0' } });
    await a.drop(['/m/a.wav', '/m/b.wav']);
    await a.page.click('.go');
    await finish(a, 1, { error: 'err.decodeFailed' });
    await finish(a, 2, { value: { outputPath: out('/m/b.wav') } });
    await a.page.waitForSelector('.done-panel');
    expect(await text(a, '.failed-box')).toBe('a.wav: Could not decode any audio from the file.');
    await a.page.click('button[aria-label="Remove a.wav"]');
    await a.page.waitForSelector('.recording');
    expect(await a.page.isVisible('.failed-box')).toBe(false);
  });

  it('words the done line by where the files went', async () => {
    const a = await open({ storage: { tm_level_v1: '0' } });
    await a.drop(['/m/x/1.wav', '/m/y/2.wav']);
    await a.page.click('.go');
    await finish(a, 1, { value: { outputPath: out('/m/x/1.wav') } });
    await finish(a, 2, { value: { outputPath: out('/m/y/2.wav') } });
    await a.page.waitForSelector('.done-panel');
    expect(await text(a, '.done-line')).toBe('2 files enhanced — each saved next to its original');
    await a.page.click('.done-panel >> text=Show in file manager');
    await a.page.click('text=Start over');
    await a.drop(['/m/x/solo.wav']);
    await a.page.click('.go');
    await finish(a, 3, { value: { outputPath: '/m/x/solo (enhanced).m4a' } });
    await a.page.waitForSelector('.done-panel');
    expect(await text(a, '.done-line')).toBe('Saved as solo (enhanced).m4a in the folder x');
    expect(await a.args('plugin:opener|reveal_item_in_dir')).toEqual([{ path: out('/m/x/1.wav') }]);
    // Run again with every file.
    await a.page.click('text=Run again with new settings');
    expect((await a.enhanceCall(4)).req).toMatchObject({ inputPath: '/m/x/solo.wav' });
  });

  it('reports a failure to start the run and still ends it', async () => {
    const a = await open({ answers: { begin_run: { error: 'err.startFailed' } } });
    await a.drop(['/m/a.wav']);
    await a.page.click('.go');
    await a.waitForCall('end_run');
    expect(await text(a, '.err')).toBe('Could not start the task.');
    expect(await a.page.isDisabled('.go')).toBe(false);
    expect(await a.calls('enhance_audio')).toHaveLength(0);
  });

  it('plays the finished file from its local-file address', async () => {
    localFiles.set('/m/solo (enhanced).wav', wav(0.4));
    const a = await open({ storage: { tm_level_v1: '0', tm_format: 'wav' } });
    await a.drop(['/m/solo.wav']);
    await a.page.click('.go');
    await finish(a, 1, { value: { outputPath: '/m/solo (enhanced).wav' } });
    const button = a.page.locator('.done-actions button', { hasText: 'Listen to the result' });
    expect(await button.textContent()).toBe('▸ Listen to the result');
    expect(await a.page.getAttribute('audio', 'preload')).toBe('none');
    await button.click();
    await expect.poll(() => a.page.textContent('.done-actions button:first-of-type')).toBe('❚❚ Pause');
    // It ends by itself and reads "Listen" again.
    await expect
      .poll(() => a.page.textContent('.done-actions button:first-of-type'), { timeout: 5000 })
      .toBe('▸ Listen to the result');
  });
});

describe('files added during a run', () => {
  it('waits for the run, then is offered as the next list when every file finished', async () => {
    const a = await open({ storage: { tm_level_v1: '0' } });
    await a.drop(['/m/1.wav', '/m/2.wav']);
    await a.page.click('.go');
    await a.enhanceCall(1);
    await a.drop(['/m/2.wav', '/m/new.wav']);
    await a.drop(['/m/new.wav', '/m/new2.wav']);
    expect(await text(a, '.prog-waiting')).toBe('2 more files are waiting for this run to finish.');
    await finish(a, 1, { value: { outputPath: out('/m/1.wav') } });
    await finish(a, 2, { value: { outputPath: out('/m/2.wav') } });
    await a.page.waitForSelector('.done-panel');
    await a.page.click('text=Go on with the 2 files you added');
    expect(await a.page.$$eval('.file-name', (l) => l.map((e) => e.textContent))).toEqual(['new.wav', 'new2.wav']);
    expect(await text(a, '.go')).toBe('Improve the sound in 2 files');
  });

  it('joins the list when the run ended with a failure', async () => {
    const a = await open({ storage: { tm_level_v1: '0' } });
    await a.drop(['/m/1.wav']);
    await a.page.click('.go');
    await a.enhanceCall(1);
    await a.drop(['/m/new.wav']);
    expect(await text(a, '.prog-waiting')).toBe('1 more file is waiting for this run to finish.');
    await finish(a, 1, { error: 'err.saveFailed' });
    await expect
      .poll(() => a.page.$$eval('.file-name', (l) => l.map((e) => e.textContent)))
      .toEqual(['1.wav', 'new.wav']);
    expect(await text(a, '.failed-box')).toBe('1.wav: Could not save the file.');
  });
});

describe('sandbox', () => {
  it('asks for a folder before a run without one, starting beside the first file', async () => {
    const a = await open({ storage: { tm_level_v1: '0' }, answers: { is_sandboxed: { value: true } } });
    await a.drop(['/home/ann/rec/a.wav']);
    await a.page.click('.go');
    await a.waitForCall('plugin:dialog|open');
    expect(await a.args('plugin:dialog|open')).toEqual([
      {
        directory: true,
        multiple: false,
        title: 'Choose where to save the enhanced files',
        defaultPath: '/home/ann/rec',
      },
    ]);
    await a.page.waitForTimeout(50);
    expect(await a.calls('begin_run')).toHaveLength(0);

    await a.setAnswer('plugin:dialog|open', { value: '/home/ann/Done' });
    await a.page.click('.go');
    expect((await a.enhanceCall(1)).req).toMatchObject({ outputDir: '/home/ann/Done' });
    expect(await a.storage('tm_outdir')).toBe('/home/ann/Done');
  });
});

describe('notification', () => {
  it.each([
    ['the window has the focus', { focused: true }, false],
    ['granted', { focused: false, notificationPermission: 'granted' as const }, true],
    ['the shell grants it', { focused: false, notificationPermission: 'default' as const }, true],
    [
      'refused on request',
      {
        focused: false,
        notificationPermission: 'denied' as const,
        answers: { 'plugin:notification|request_permission': { value: 'denied' } },
      },
      false,
    ],
    [
      'granted on request',
      {
        focused: false,
        notificationPermission: 'default' as const,
        answers: { 'plugin:notification|is_permission_granted': { value: false } },
      },
      true,
    ],
  ] as [string, OpenOptions, boolean][])(
    'is posted only when not focused and permitted: %s',
    async (_name, options, posted) => {
      const a = await open({
        storage: { tm_level_v1: '0' },
        ...options,
        answers: { enhance_audio: HOLD, ...options.answers },
      });
      await a.drop(['/m/1.wav', '/m/2.wav']);
      await a.page.click('.go');
      await finish(a, 1, { value: { outputPath: out('/m/1.wav') } });
      await finish(a, 2, { value: { outputPath: out('/m/2.wav') } });
      await a.page.waitForSelector('.done-panel');
      await a.page.waitForTimeout(100);
      const notes = await a.args('plugin:notification|notify');
      expect(notes).toEqual(posted ? [{ title: 'Tessmaril', body: '2 files are ready' }] : []);
    },
  );
});
