import { describe, expect, it } from 'vitest';
import { analysis, browserSuite, type App } from './harness';

const open = browserSuite();

const names = (a: App) => a.page.$$eval('.file-name, .recording-name', (l) => l.map((e) => e.textContent));
const NOT_AUDIO = "We can't read that file. Drop an audio file (m4a, mp3, wav …) or a video (mp4, mov) — not a folder.";
const NO_FILE =
  "That wasn't a file. Save the recording from the other program to a folder first, then drag it in from there.";

describe('drag and drop', () => {
  it('refuses a drop with nothing accepted and keeps the accepted part of a mixed one', async () => {
    const a = await open();
    await a.drop(['/home/ann/notes.txt']);
    expect(await a.page.textContent('.err')).toBe(NOT_AUDIO);
    await a.drop(['/home/ann/Music']);
    expect(await a.page.textContent('.err')).toBe(NOT_AUDIO);
    await a.drop(['/home/ann/notes.txt', '/home/ann/Take 1.WAV']);
    expect(await names(a)).toEqual(['Take 1.WAV']);
    expect(await a.page.isVisible('.err')).toBe(false);
    expect(await a.page.getAttribute('.recording-name', 'title')).toBe('/home/ann/Take 1.WAV');
  });

  it('marks the drop target while something is dragged over the window', async () => {
    const a = await open();
    const position = { x: 1, y: 1 };
    await a.emit('drag-enter', { paths: ['/a.wav'], position });
    expect(await a.page.getAttribute('.drop', 'class')).toBe('drop over');
    await a.emit('drag-leave', { paths: [], position });
    expect(await a.page.getAttribute('.drop', 'class')).toBe('drop');
    await a.emit('drag-over', { paths: [], position });
    await a.emit('drag-drop', { paths: ['/a.wav'], position });
    expect(await a.page.getAttribute('.recording', 'class')).toBe('recording');
  });

  it('explains an empty drop, except right after a drag inside the page', async () => {
    const a = await open();
    const dragInside = () =>
      a.page.evaluate(() => {
        document.dispatchEvent(new DragEvent('dragstart', { bubbles: true }));
        document.dispatchEvent(new DragEvent('dragend', { bubbles: true }));
      });
    await dragInside();
    await a.drop([]);
    expect(await a.page.isVisible('.err')).toBe(false);

    // While a page drag is still going on.
    await a.page.evaluate(() => document.dispatchEvent(new DragEvent('dragstart', { bubbles: true })));
    await a.drop([]);
    expect(await a.page.isVisible('.err')).toBe(false);

    // The grace time has passed: the drop came from outside.
    await dragInside();
    await a.page.waitForTimeout(1100);
    await a.drop([]);
    expect(await a.page.textContent('.err')).toBe(NO_FILE);
  });

  it('leaves an error already shown in place of the empty-drop message', async () => {
    const a = await open();
    await a.drop(['/x.txt']);
    await a.drop([]);
    expect(await a.page.textContent('.err')).toBe(NOT_AUDIO);
  });
});

describe('files opened through the system and the open dialog', () => {
  it('takes pending files on every open-file event, without duplicates', async () => {
    const a = await open({ answers: { take_pending_open: { value: ['/home/ann/a.m4a'] } } });
    await expect.poll(() => names(a)).toEqual(['a.m4a']);
    await a.setAnswer('take_pending_open', { value: ['/home/ann/a.m4a', '/home/ann/b.mov'] });
    await a.emit('open-file');
    await expect.poll(() => names(a)).toEqual(['a.m4a', 'b.mov']);
    expect((await a.calls('take_pending_open')).length).toBe(2);
    await a.setAnswer('take_pending_open', { value: [] });
    await a.emit('open-file');
    await a.waitForCall('take_pending_open', 3);
    expect(await names(a)).toEqual(['a.m4a', 'b.mov']);
    expect(await a.page.textContent('.files-head span')).toBe('2 files');
  });

  it('opens the file dialog with one filter of the fourteen extensions', async () => {
    const a = await open({ answers: { 'plugin:dialog|open': { value: ['/m/one.mp3', '/m/two.opus'] } } });
    await a.page.click('.drop');
    await expect.poll(() => names(a)).toEqual(['one.mp3', 'two.opus']);
    expect(await a.args('plugin:dialog|open')).toEqual([
      {
        multiple: true,
        filters: [
          {
            name: 'Audio & video',
            extensions: [
              'm4a',
              'wav',
              'flac',
              'mp3',
              'aac',
              'aiff',
              'aif',
              'ogg',
              'opus',
              'm4b',
              'caf',
              'mp4',
              'mov',
              'm4v',
            ],
          },
        ],
      },
    ]);
    // A single path and a cancelled dialog.
    await a.setAnswer('plugin:dialog|open', { value: '/m/three.caf' });
    await a.page.click('.files-acts >> text=+ Add');
    await expect.poll(() => names(a)).toEqual(['one.mp3', 'two.opus', 'three.caf']);
    await a.setAnswer('plugin:dialog|open', { value: null });
    await a.page.click('.files-acts >> text=+ Add');
    await a.waitForCall('plugin:dialog|open', 3);
    expect(await names(a)).toHaveLength(3);
  });

  it('removes files and clears the list', async () => {
    const a = await open();
    await a.drop(['/m/1.wav', '/m/2.wav', '/m/3.wav']);
    await a.page.click('button[aria-label="Remove 2.wav"]');
    expect(await names(a)).toEqual(['1.wav', '3.wav']);
    await a.page.click('.files-acts >> text=Clear');
    expect(await a.page.isVisible('.drop')).toBe(true);
  });
});

describe('quitting', () => {
  it('opens one confirmation for repeated requests and quits only when confirmed', async () => {
    const a = await open({ answers: { 'plugin:dialog|message': { hold: true } } });
    await a.emit('quit-requested');
    await a.emit('quit-requested');
    const box = await a.waitForCall('plugin:dialog|message');
    expect(box.args).toEqual({
      title: 'Quit Tessmaril?',
      message: "A file is being improved right now. If you quit, it won't be saved.",
      okLabel: 'Quit',
      cancelLabel: 'Keep going',
      kind: 'warning',
    });
    expect(await a.calls('plugin:dialog|message')).toHaveLength(1);
    await a.settle(box, { value: 'Keep going' });
    await a.emit('quit-requested');
    const second = await a.waitForCall('plugin:dialog|message', 2);
    expect(await a.calls('quit_app')).toHaveLength(0);
    await a.settle(second, { value: 'Quit' });
    await a.waitForCall('quit_app');
  });

  it('asks in Swedish when the interface is Swedish', async () => {
    const a = await open({
      answers: { system_locale: { value: 'sv-SE' }, 'plugin:dialog|message': { value: 'Avsluta' } },
    });
    await a.emit('quit-requested');
    const box = await a.waitForCall('plugin:dialog|message');
    expect(box.args).toMatchObject({ title: 'Avsluta Tessmaril?', okLabel: 'Avsluta', cancelLabel: 'Fortsätt' });
    await a.waitForCall('quit_app');
  });
});

describe('answers about files', () => {
  it('drops a first-file analysis that arrives after the file stopped being first', async () => {
    const a = await open({ answers: { analyze_quality: { hold: true } } });
    await a.drop(['/m/old.wav']);
    const first = await a.waitForCall('analyze_quality');
    await a.page.click('button[aria-label="Remove old.wav"]');
    await a.drop(['/m/new.wav']);
    const second = await a.waitForCall('analyze_quality', 2);
    expect(second.args).toEqual({ path: '/m/new.wav', listen: true });
    // The run button waits for the analysis of the first file.
    expect(await a.page.isDisabled('.go')).toBe(true);
    await a.settle(first, { value: analysis(100, ['noise']) });
    await a.page.waitForTimeout(100);
    expect(await a.page.isDisabled('.go')).toBe(true);
    await a.settle(second, { error: 'err.badAudio' });
    await expect.poll(() => a.page.isDisabled('.go')).toBe(false);
  });

  it('drops a waveform answer for a file that is no longer the only one, and reloads it when it is again', async () => {
    const a = await open({ answers: { waveform_data: { hold: true } } });
    await a.drop(['/m/a.wav']);
    const first = await a.waitForCall('waveform_data');
    expect(first.args).toEqual({ path: '/m/a.wav', buckets: 600 });
    expect(await a.page.getAttribute('.hero-wave', 'class')).toContain('loading');
    await a.drop(['/m/b.wav']);
    await a.settle(first, { value: { duration: 75.9, peaks: [0.5, 1] } });
    await a.page.click('button[aria-label="Remove b.wav"]');
    const again = await a.waitForCall('waveform_data', 2);
    expect(await a.page.isVisible('.recording-dur')).toBe(false);
    await a.settle(again, { value: { duration: 3725, peaks: [0.2] } });
    await expect.poll(() => a.page.textContent('.recording-dur')).toBe('1:02:05');
    expect(await a.page.getAttribute('.hero-wave', 'class')).toBe('hero-wave ready');
  });
});

describe('options and output folder', () => {
  it('offers the format and bit rate, starting closed, and keeps the choice', async () => {
    const a = await open({ storage: { tm_format: 'wav' } });
    await a.drop(['/m/a.wav']);
    expect(await a.page.textContent('.more summary')).toBe('Trim and format');
    expect(await a.page.getAttribute('.more', 'open')).toBeNull();
    await a.page.click('.more summary');
    expect(
      await a.page.$$eval('.seg button', (l) => l.map((b) => `${b.textContent}:${b.getAttribute('aria-pressed')}`)),
    ).toEqual(['M4A:false', 'WAV:true', 'FLAC:false']);
    expect(await a.page.textContent('.more-hint')).toBe(
      'WAV · 24-bit PCM · mono · 48 kHz — uncompressed, large files.',
    );
    await a.page.click('.seg >> text=M4A');
    await a.page.click('.seg >> text=192');
    expect(await a.storage('tm_format')).toBe('m4a');
    expect(await a.storage('tm_bitrate')).toBe('192');
    expect(await a.page.textContent('.more-hint')).toMatch(/^AAC · mono · 48 kHz/);
    await a.drop(['/m/b.wav']);
    expect(await a.page.textContent('.more summary')).toBe('Format');
  });

  it('brings back a kept folder in the sandbox once it is confirmed writable', async () => {
    const a = await open({ answers: { is_sandboxed: { value: true } }, storage: { tm_outdir: '/home/ann/Export' } });
    await a.waitForCall('dir_writable');
    expect(await a.args('dir_writable')).toEqual([{ path: '/home/ann/Export' }]);
    await a.drop(['/m/a.wav']);
    expect(await a.page.textContent('.outdir')).toBe('Saves to: Export · Change');
    expect(await a.page.getAttribute('.outdir-name', 'title')).toBe('/home/ann/Export');
  });

  it('forgets a kept folder that is no longer writable', async () => {
    const a = await open({
      answers: { is_sandboxed: { value: true }, dir_writable: { value: false } },
      storage: { tm_outdir: '/home/ann/Export' },
    });
    await a.waitForCall('dir_writable');
    await a.drop(['/m/a.wav']);
    expect(await a.page.isVisible('.outdir')).toBe(false);
  });
});

describe('window growth', () => {
  it('grows the window to fit the content, at most to 1040, and never shrinks it', async () => {
    const a = await open({
      viewport: { width: 600, height: 560 },
      answers: {
        'plugin:window|scale_factor': { value: 2 },
        'plugin:window|inner_size': { value: { width: 1200, height: 1120 } },
      },
    });
    await a.drop(Array.from({ length: 8 }, (_, i) => `/m/${i}.wav`));
    await a.drop(['/m/notes.txt']);
    await a.page.click('.more summary');
    await a.waitForCall('plugin:window|set_size');
    const needed = await a.page.evaluate(
      () =>
        document.querySelector<HTMLElement>('.head')!.offsetHeight + document.querySelector('.workspace')!.scrollHeight,
    );
    expect(needed).toBeGreaterThan(564);
    await expect
      .poll(async () => (await a.calls('plugin:window|set_size')).at(-1)!.args)
      .toEqual({ width: 600, height: Math.round(Math.min(1040, needed)) });

    // Already taller than the content: no change.
    await a.setAnswer('plugin:window|inner_size', { value: { width: 1200, height: 2080 } });
    const before = (await a.calls('plugin:window|set_size')).length;
    await a.page.click('.more summary');
    await a.page.waitForTimeout(100);
    expect((await a.calls('plugin:window|set_size')).length).toBe(before);
  });

  it.each([
    [3, 3],
    [4, 3.5],
  ])('keeps the list of %d files at its own height up to 220 and grows the window for it', async (files, rows) => {
    const a = await open({ viewport: { width: 600, height: 560 } });
    await a.drop(Array.from({ length: files }, (_, i) => `/m/${i}.wav`));
    const call = await a.waitForCall('plugin:window|set_size');
    const list = await a.page.$eval('.files', (e) => {
      const ul = e.querySelector('ul')!;
      return { height: e.getBoundingClientRect().height, shown: ul.clientHeight, rows: ul.scrollHeight };
    });
    expect(list.height).toBe(Math.min(220, list.height - list.shown + list.rows));
    expect(list.shown).toBeGreaterThanOrEqual(rows * 48);
    const needed = await a.page.evaluate(
      () =>
        document.querySelector<HTMLElement>('.head')!.offsetHeight + document.querySelector('.workspace')!.scrollHeight,
    );
    expect(call.args).toEqual({ width: 600, height: Math.round(needed) });
  });

  it('leaves a window the user made smaller than the opening size alone while its content fits', async () => {
    const a = await open({
      viewport: { width: 540, height: 540 },
      answers: { 'plugin:window|inner_size': { value: { width: 540, height: 540 } } },
    });
    await a.drop(['/m/one.wav']);
    await a.waitForCall('waveform_data');
    await a.page.setViewportSize({ width: 540, height: 541 });
    await a.page.setViewportSize({ width: 540, height: 540 });
    await a.page.waitForTimeout(200);
    expect(await a.page.evaluate(() => document.querySelector('.workspace')!.scrollHeight)).toBeLessThanOrEqual(
      540 - 52,
    );
    expect(await a.calls('plugin:window|set_size')).toEqual([]);
  });

  it('measures again once the window has grown, with nothing changed below the root; a size the user gives it stands until the content grows', async () => {
    const a = await open({ viewport: { width: 600, height: 560 }, answers: { analyze_quality: { hold: true } } });
    const measured = async () => (await a.calls('plugin:window|inner_size')).length;
    const asked = async () => (await a.calls('plugin:window|set_size')).length;
    await a.drop(Array.from({ length: 8 }, (_, i) => `/m/${i}.wav`));
    await a.page.click('.more summary');
    await a.waitForCall('plugin:window|set_size');
    await a.page.waitForTimeout(100);
    // The size it asked for arrives.
    let before = await measured();
    await a.setAnswer('plugin:window|inner_size', { value: { width: 600, height: 1040 } });
    await a.page.setViewportSize({ width: 600, height: 1040 });
    await expect.poll(measured).toBeGreaterThan(before);

    // A size the user gives the window stands, though the content needs more.
    await a.page.waitForTimeout(100);
    const grown = await asked();
    before = await measured();
    await a.setAnswer('plugin:window|inner_size', { value: { width: 560, height: 540 } });
    await a.page.setViewportSize({ width: 560, height: 540 });
    await a.page.waitForTimeout(300);
    expect([await measured(), await asked()]).toEqual([before, grown]);
    // Content that changes without growing leaves it so too.
    await a.settle(await a.waitForCall('analyze_quality'), { error: 'err.decodeFailed' });
    await a.page.waitForSelector('.sp-line.warn');
    await a.page.waitForTimeout(300);
    expect(await asked()).toBe(grown);
    // Content that grows grows the window.
    await a.drop(['/m/notes.txt']);
    await expect.poll(asked).toBeGreaterThan(grown);
  });
});
