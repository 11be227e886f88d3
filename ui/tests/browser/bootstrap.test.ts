import { describe, expect, it } from 'vitest';
import { browserSuite } from './harness';

const open = browserSuite();

describe('language', () => {
  it("follows the shell's locale answer, not the web view's", async () => {
    const a = await open({ locale: 'en-US', answers: { system_locale: { value: 'sv' } } });
    await expect.poll(() => a.page.textContent('.drop-title')).toBe('Dra hit en inspelning');
    expect(await a.page.getAttribute('html', 'lang')).toBe('sv');
    expect(await a.page.getAttribute('.drop', 'aria-label')).toBe(
      'Lägg till din inspelning — klicka eller dra in filer',
    );
  });

  it('waits for the locale answer before rendering anything', async () => {
    const a = await open({ answers: { system_locale: { hold: true } }, noWait: true });
    const call = await a.waitForCall('system_locale');
    expect(await a.page.locator('#root').innerHTML()).toBe('');
    await a.settle(call, { value: 'sv_SE.UTF-8' });
    await expect.poll(() => a.page.textContent('.drop-title')).toBe('Dra hit en inspelning');
  });

  it.each([
    ['sv-SE', 'sv', 'Dra hit en inspelning'],
    ['en-GB', 'en', 'Drop a recording here'],
  ])("uses the web view's language %s when the locale call fails", async (locale, lang, title) => {
    const a = await open({ locale, answers: { system_locale: { error: 'boom' } } });
    await expect.poll(() => a.page.textContent('.drop-title')).toBe(title);
    expect(await a.page.getAttribute('html', 'lang')).toBe(lang);
  });

  it("renders at once in the web view's language outside the shell", async () => {
    const a = await open({ noShell: true, locale: 'sv-SE' });
    await expect.poll(() => a.page.textContent('.drop-title')).toBe('Dra hit en inspelning');
    // No engine to ask: the footer warns.
    await expect.poll(() => a.page.textContent('.foot.warn')).toContain('Ljudmotorn hittades inte');
  });
});

describe('the built page', () => {
  it('loads its fonts from the application and nothing inline', async () => {
    const a = await open();
    await a.page.waitForSelector('.drop');
    const fonts = await a.page.evaluate(async () => {
      await document.fonts.ready;
      await Promise.all([document.fonts.load('500 14px Geist'), document.fonts.load('400 12px "Geist Mono"')]);
      return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family} ${f.weight}`);
    });
    expect(fonts).toEqual(expect.arrayContaining(['Geist 100 900', 'Geist Mono 400 600']));
    const scripts = await a.page.$$eval('script', (list) =>
      list.map((s) => ({ src: s.getAttribute('src'), inline: s.textContent })),
    );
    expect(scripts).toHaveLength(1);
    expect(scripts[0].src).toMatch(/^\/assets\/index-[\w-]+\.js$/);
    expect(scripts[0].inline).toBe('');
    expect(await a.page.$$eval('link[rel=stylesheet]', (l) => l.map((x) => x.getAttribute('crossorigin')))).toEqual([
      '',
    ]);
  });

  it('shows only the fatal screen, in both languages, when rendering fails', async () => {
    // A waveform whose peaks cannot be read fails the recording card's render.
    const a = await open({ answers: { system_locale: { value: 'sv' } } });
    await a.page.evaluate(() => {
      const fake = (window as any).__fake;
      const answer = { duration: 3 };
      Object.defineProperty(answer, 'peaks', {
        get: () => {
          throw new Error('unreadable peaks');
        },
      });
      // Held answers are settled from inside the page so the getter survives.
      (window as any).__TESSMARIL__.invoke = ((orig) => (cmd: string, args: unknown) =>
        cmd === 'waveform_data' ? Promise.resolve(answer) : orig(cmd, args))((window as any).__TESSMARIL__.invoke);
      fake.emit('drag-drop', { paths: ['/home/ann/a.wav'], position: { x: 1, y: 1 } });
    });
    await a.page.waitForSelector('main.fatal[role=alert]');
    expect(await a.page.$$eval('#root > *', (l) => l.map((e) => e.className))).toEqual(['fatal']);
    expect(
      await a.page.$$eval('.fatal > *', (l) => l.map((e) => `${e.tagName} ${e.className} ${e.textContent}`)),
    ).toEqual([
      'H1  Tessmaril',
      'P  Gränssnittet kunde inte starta. Stäng appen och öppna den igen.',
      'P fatal-en The interface could not start. Quit the app and open it again.',
    ]);
    expect(a.errors.some((e) => e.startsWith('Tessmaril UI failed'))).toBe(true);
    a.errors.length = 0;
  });
});

describe('first start', () => {
  it('shows the onboarding until Continue, then remembers it', async () => {
    const a = await open({ onboarding: true });
    await a.page.waitForSelector('.onboarding');
    expect(await a.page.textContent('.onboarding h2')).toBe('Before you start');
    expect(await a.page.$$eval('.onboarding li strong', (l) => l.map((x) => x.textContent))).toEqual([
      'Automatic treatment',
      'The original is kept',
      'Audio stays on this computer',
    ]);
    expect(await a.storage('tm_onboarding_v1')).toBeNull();
    await a.page.click('text=Continue');
    await a.page.waitForSelector('.drop');
    expect(await a.storage('tm_onboarding_v1')).toBe('done');
  });

  it('adds a file opened through the system behind the onboarding', async () => {
    const a = await open({ onboarding: true, answers: { take_pending_open: { value: ['/home/ann/talk.m4a'] } } });
    await a.waitForCall('analyze_quality');
    expect(await a.args('analyze_quality')).toEqual([{ path: '/home/ann/talk.m4a', listen: true }]);
    expect(await a.page.isVisible('.recording')).toBe(false);
    await a.page.click('text=Continue');
    expect(await a.page.textContent('.recording-name')).toBe('talk.m4a');
  });

  it('takes the older treatment setting as the level and stores it', async () => {
    const a = await open({ storage: { tm_treatment_v1: 'ai' } });
    await a.page.waitForSelector('.drop');
    await expect.poll(() => a.storage('tm_level_v1')).toBe('50');
    expect(await a.storage('tm_format')).toBe('m4a');
    expect(await a.storage('tm_bitrate')).toBe('256');
  });

  it('shows the preparing panel while a first-time engine preparation runs', async () => {
    const a = await open({
      answers: { engine_installed: { value: false }, prewarm_engine: { hold: true } },
      noWait: true,
    });
    await a.page.waitForSelector('.prep-panel');
    expect(await a.page.textContent('.prep-panel p')).toBe(
      'This runs only the first time — and can take a few minutes while the audio engine is optimized for your computer. Everything stays on this computer. After that the app opens in seconds.',
    );
    expect(await a.page.textContent('.prep-panel b')).toBe('only the first time');
    expect(await a.page.locator('.prep-panel .eq span').count()).toBe(28);
    await a.settle(await a.waitForCall('prewarm_engine'), { error: 'err.prepFailed' });
    await a.page.waitForSelector('.drop');
    expect(await a.page.textContent('.foot.warn')).toBe('⚠ Audio engine not found — check the installation');
  });

  it('issues the start-up calls without waiting for one another', async () => {
    const hold = { hold: true } as const;
    const a = await open({
      answers: {
        engine_ready: hold,
        is_sandboxed: hold,
        engine_installed: hold,
        prewarm_engine: hold,
        take_pending_open: hold,
      },
      noWait: true,
    });
    await a.waitForCall('take_pending_open');
    const cmds = (await a.calls()).map((c) => c.cmd);
    for (const cmd of ['engine_ready', 'is_sandboxed', 'engine_installed', 'prewarm_engine'])
      expect(cmds).toContain(cmd);
  });
});

describe('notices', () => {
  it('shows the update notice for a ready update, also without a version', async () => {
    const a = await open();
    await a.page.waitForSelector('.drop');
    await expect.poll(() => a.page.evaluate(() => (window as any).__fake.listenerCount('app-update'))).toBe(1);
    for (const status of ['checking', 'downloading', 'failed', 'up_to_date'])
      await a.emit('app-update', { status, version: '1.5.0', notes: null, error: null, requested: false });
    expect(await a.page.locator('.foot').count()).toBe(0);
    await a.emit('app-update', { status: 'ready', version: null, notes: null, error: null, requested: false });
    expect(await a.page.textContent('.foot')).toBe(
      'A new version is ready — it starts the next time you open Tessmaril.',
    );
  });
});

describe('window header', () => {
  it('moves the window from the header, brand and title, and maximises on a double press', async () => {
    const a = await open();
    await a.page.click('.head', { position: { x: 400, y: 20 } });
    await a.page.click('.head h1');
    // On the logo: the press belongs to the brand area around it.
    await a.page.click('.head-brand', { position: { x: 11, y: 11 } });
    await a.waitForCall('plugin:window|start_dragging', 3);
    await a.page.dblclick('.head h1');
    await a.waitForCall('plugin:window|toggle_maximize');
    // Elsewhere a press is only a press.
    const before = (await a.calls('plugin:window|start_dragging')).length;
    await a.page.click('.drop-title', { noWaitAfter: true }).catch(() => {});
    expect((await a.calls('plugin:window|start_dragging')).length).toBe(before);
  });
});
