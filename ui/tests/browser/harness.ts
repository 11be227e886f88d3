// Serves the built page on localhost under the application's content security
// policy and drives it in Debian's Chromium with the fake shell installed.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, expect } from 'vitest';
import { installFakeShell, type Answer, type CallRecord, type FakeConfig } from './fakeShell';

const DIST = resolve(import.meta.dirname, '../../dist');

// The page's policy as the shell serves it: scripts only from the page's own
// origin, no inline script, fonts only from the application.
const CSP = [
  "default-src 'self'",
  "connect-src 'self'",
  "font-src 'self'",
  "img-src 'self' data:",
  "media-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "script-src 'self'",
  "object-src 'none'",
  "base-uri 'none'",
].join('; ');

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.woff2': 'font/woff2',
  '.wav': 'audio/wav',
};

/** Files that tests place under /local/<absolute path> (stand-ins for local files). */
export const localFiles = new Map<string, Buffer>();
/**
 * Local files whose answers stop after the file's first `n` bytes (0: not a
 * byte arrives) and go on only when `releaseStall` lets them. Without an
 * entry in `localFiles` the file is a megabyte of silence. Emptied after each
 * test (browserSuite).
 */
export const stallingFiles = new Map<string, number>();
/** The rest of each stalled answer, by path. */
const stalledAnswers = new Map<string, (() => void)[]>();

/** Sends the rest of a stalling file's answers; later requests are answered whole. */
export function releaseStall(path: string): void {
  stallingFiles.delete(path);
  for (const rest of stalledAnswers.get(path) ?? []) rest();
  stalledAnswers.delete(path);
}

function startServer(): Promise<{ server: Server; origin: string }> {
  const server = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://localhost');
    let body: Buffer | undefined;
    let type = 'application/octet-stream';
    const path = decodeURIComponent(url.pathname);
    if (path === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    const local = path.startsWith('/local/') ? path.slice('/local'.length) : null;
    const stallAt = local === null ? undefined : stallingFiles.get(local);
    if (local !== null) {
      body = localFiles.get(local) ?? (stallAt === undefined ? undefined : Buffer.alloc(1 << 20));
      type = TYPES[extname(path)] ?? type;
    } else {
      const file = normalize(join(DIST, path === '/' ? 'index.html' : path));
      if (file.startsWith(DIST)) {
        try {
          body = readFileSync(file);
          type = TYPES[extname(file)] ?? type;
        } catch {
          body = undefined;
        }
      }
    }
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    const headers = { 'content-type': type, 'content-security-policy': CSP, 'accept-ranges': 'bytes' };
    // Ranges, as the shell's local-file server answers them: media elements seek with them.
    const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? '');
    let from = 0;
    if (range && (range[1] || range[2])) {
      const size = body.length;
      const first = range[1] ? Number(range[1]) : Math.max(0, size - Number(range[2]));
      const last = range[1] && range[2] ? Math.min(size - 1, Number(range[2])) : size - 1;
      if (first > last || first >= size) {
        res.writeHead(416, { 'content-range': `bytes */${size}` }).end();
        return;
      }
      body = body.subarray(first, last + 1);
      from = first;
      res.writeHead(206, {
        ...headers,
        'content-range': `bytes ${first}-${last}/${size}`,
        'content-length': body.length,
      });
    } else {
      res.writeHead(200, { ...headers, 'content-length': body.length });
    }
    if (local !== null && stallAt !== undefined) {
      // What lies before the stop, then nothing more until released.
      res.flushHeaders();
      const sent = req.method === 'HEAD' ? 0 : Math.min(body.length, Math.max(0, stallAt - from));
      if (sent > 0) res.write(body.subarray(0, sent));
      const rest = req.method === 'HEAD' ? undefined : body.subarray(sent);
      stalledAnswers.set(local, [...(stalledAnswers.get(local) ?? []), () => res.end(rest)]);
      return;
    }
    res.end(req.method === 'HEAD' ? undefined : body);
  });
  return new Promise((done) => {
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      const port = typeof address === 'object' && address ? address.port : 0;
      done({ server, origin: `http://127.0.0.1:${port}` });
    });
  });
}

const ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--autoplay-policy=no-user-gesture-required',
];

/** Answers of a healthy, installed application with nothing pending. */
export function defaultAnswers(): Record<string, Answer> {
  return {
    system_locale: { value: 'en-US' },
    engine_ready: { value: true },
    engine_installed: { value: true },
    prewarm_engine: { value: null },
    is_sandboxed: { value: false },
    take_pending_open: { value: [] },
    dir_writable: { value: true },
    waveform_data: { value: { duration: 12, peaks: Array.from({ length: 600 }, (_, i) => Math.abs(Math.sin(i / 9))) } },
    analyze_quality: { value: analysis(50, ['noise']) },
    listen_audio: { localBytes: true },
    begin_run: { value: null },
    end_run: { value: null },
    cancel_job: { value: null },
    quit_app: { value: null },
    'plugin:dialog|open': { value: null },
    'plugin:dialog|message': { value: 'Keep going' },
    'plugin:notification|is_permission_granted': { value: true },
    'plugin:notification|request_permission': { value: 'granted' },
    'plugin:notification|notify': { value: null },
    'plugin:opener|reveal_item_in_dir': { value: null },
    'plugin:window|scale_factor': { value: 1 },
    'plugin:window|inner_size': { value: { width: 600, height: 560 } },
    'plugin:window|set_size': { value: null },
    'plugin:window|start_dragging': { value: null },
    'plugin:window|toggle_maximize': { value: null },
  };
}

export function analysis(recommendedStrength: number, reasons: string[], listen: unknown = null) {
  return {
    recommendedStrength,
    quality: 'balanced',
    confidence: 0.8,
    reasons,
    envelopeSimilarity: 0.9,
    clippingRatio: 0,
    highBandRatio: 0.1,
    spectralFlatness: 0.2,
    frameDynamicDb: 12,
    sampleRate: 48000,
    snrDb: 20,
    listen,
  };
}

/** A mono 16-bit WAV tone of 440 Hz at 48 kHz; `level` is its peak as a fraction of full scale. */
export function wav(seconds: number, level = 8000 / 32768): Buffer {
  const rate = 48000;
  const n = Math.round(seconds * rate);
  const b = Buffer.alloc(44 + n * 2);
  b.write('RIFF', 0);
  b.writeUInt32LE(36 + n * 2, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * 2, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write('data', 36);
  b.writeUInt32LE(n * 2, 40);
  const peak = Math.round(level * 32768);
  for (let i = 0; i < n; i++) {
    b.writeInt16LE(Math.min(32767, Math.round(peak * Math.sin((2 * Math.PI * 440 * i) / rate))), 44 + i * 2);
  }
  return b;
}

export interface OpenOptions {
  answers?: Record<string, Answer>;
  storage?: Record<string, string>;
  /** The web view's own language (navigator.language). */
  locale?: string;
  focused?: boolean | null;
  notificationPermission?: FakeConfig['notificationPermission'];
  /** Leave the shell out: the page as a plain browser shows it. */
  noShell?: boolean;
  viewport?: { width: number; height: number };
  /** Keep the onboarding screen (default: already done). */
  onboarding?: boolean;
  /** Return at once instead of waiting for the screen and its listeners. */
  noWait?: boolean;
  /** Install a controllable clock (page.clock) at this time before the page loads. */
  clockAt?: number;
}

/**
 * Makes the page's media elements behave as WebKitGTK's does: asked to play
 * after a seek, it never sends 'playing' while its position moves on, and
 * once it has read a file's header it says it has enough data, also while
 * it waits for more.
 */
export function actLikeWebKitGtk(page: Page): Promise<void> {
  return page.evaluate(() => {
    window.addEventListener('playing', (e) => e.stopImmediatePropagation(), true);
    const real = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'readyState')!;
    Object.defineProperty(HTMLMediaElement.prototype, 'readyState', {
      configurable: true,
      get(this: HTMLMediaElement) {
        const state = real.get!.call(this) as number;
        return state >= HTMLMediaElement.HAVE_METADATA ? HTMLMediaElement.HAVE_ENOUGH_DATA : state;
      },
    });
  });
}

/** The page of one test, with its fake shell. */
export class App {
  readonly errors: string[] = [];
  constructor(
    readonly page: Page,
    private readonly context: BrowserContext,
  ) {
    page.on('pageerror', (e) => this.errors.push(String(e)));
    page.on('console', (m) => {
      if (m.type() === 'error') this.errors.push(m.text());
    });
  }

  calls(cmd?: string): Promise<CallRecord[]> {
    return this.page.evaluate((c) => {
      const all = (window as any).__fake.calls as CallRecord[];
      return c ? all.filter((x) => x.cmd === c) : all;
    }, cmd ?? null);
  }

  async args(cmd: string): Promise<unknown[]> {
    return (await this.calls(cmd)).map((c) => c.args);
  }

  /** Waits until `cmd` has been called at least `count` times; answers the last such call. */
  async waitForCall(cmd: string, count = 1): Promise<CallRecord> {
    await expect.poll(async () => (await this.calls(cmd)).length, { timeout: 5000 }).toBeGreaterThanOrEqual(count);
    return (await this.calls(cmd))[count - 1];
  }

  setAnswer(cmd: string, answer: Answer): Promise<void> {
    return this.page.evaluate(([c, a]) => (window as any).__fake.setAnswer(c, a), [cmd, answer] as const);
  }

  settle(call: CallRecord, outcome: Answer): Promise<void> {
    return this.page.evaluate(([i, o]) => (window as any).__fake.settle(i, o), [call.i, outcome] as const);
  }

  emit(event: string, payload: unknown = null): Promise<void> {
    return this.page.evaluate(([e, p]) => (window as any).__fake.emit(e, p), [event, payload] as const);
  }

  post(channel: number, message: unknown): Promise<void> {
    return this.page.evaluate(([c, m]) => (window as any).__fake.post(c, m), [channel, message] as const);
  }

  /** Waits for the `n`th `enhance_audio` call (from 1) and answers its channel id and request. */
  async enhanceCall(n: number): Promise<{ call: CallRecord; channel: number; req: Record<string, unknown> }> {
    const call = await this.waitForCall('enhance_audio', n);
    const args = call.args as { req: Record<string, unknown>; channel: { __channel: number } };
    return { call, channel: args.channel.__channel, req: args.req };
  }

  /** Drops paths onto the window through the shell's drag events. */
  async drop(paths: string[]): Promise<void> {
    const position = { x: 300, y: 300 };
    await this.emit('drag-enter', { paths, position });
    await this.emit('drag-over', { paths: [], position });
    await this.emit('drag-drop', { paths, position });
  }

  /** Waits until the screen listens to the shell's events. */
  async waitForListeners(): Promise<void> {
    await this.page.waitForFunction(() => (window as any).__fake.listenerCount('drag-drop') > 0);
  }

  async violations(): Promise<string[]> {
    return this.page.evaluate(() => (window as any).__fake?.violations ?? []);
  }

  storage(key: string): Promise<string | null> {
    return this.page.evaluate((k) => localStorage.getItem(k), key);
  }

  close(): Promise<void> {
    return this.context.close();
  }
}

/** One server and one Chromium per test file; one fresh context per test. */
export class Harness {
  private server?: Server;
  private browser?: Browser;
  private profile?: string;
  origin = '';

  async start(): Promise<void> {
    const { server, origin } = await startServer();
    this.server = server;
    this.origin = origin;
    // A fresh, throw-away profile for every browser.
    this.profile = mkdtempSync(join(tmpdir(), 'tm-chromium-'));
    this.browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ARGS,
      env: { ...process.env, HOME: this.profile },
    });
  }

  async stop(): Promise<void> {
    await this.browser?.close();
    this.server?.closeAllConnections();
    await new Promise((done) => (this.server ? this.server.close(done) : done(null)));
    if (this.profile) rmSync(this.profile, { recursive: true, force: true });
  }

  async open(options: OpenOptions = {}): Promise<App> {
    const context = await this.browser!.newContext({
      locale: options.locale ?? 'en-US',
      viewport: options.viewport ?? { width: 600, height: 560 },
    });
    const storage = { ...(options.onboarding ? {} : { tm_onboarding_v1: 'done' }), ...options.storage };
    if (!options.noShell) {
      const config: FakeConfig = {
        answers: { ...defaultAnswers(), ...options.answers },
        storage,
        focused: options.focused ?? null,
        notificationPermission: options.notificationPermission ?? null,
      };
      await context.addInitScript(installFakeShell, config);
    } else {
      await context.addInitScript((s) => {
        for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
      }, storage);
    }
    const page = await context.newPage();
    page.setDefaultTimeout(5000);
    if (options.clockAt !== undefined) await page.clock.install({ time: options.clockAt });
    const app = new App(page, context);
    await page.goto(this.origin + '/');
    if (!options.noWait) {
      await page.waitForSelector('.workspace');
      if (!options.noShell) await app.waitForListeners();
    }
    return app;
  }
}

/**
 * Registers the hooks of a test file: one harness for the file, one page per
 * test, closed after it, and `stallingFiles` emptied. Unless a test clears
 * `app.errors`, it must leave no script error and no policy violation behind.
 */
export function browserSuite(): (options?: OpenOptions) => Promise<App> {
  const h = new Harness();
  let app: App | undefined;
  beforeAll(() => h.start());
  afterAll(() => h.stop());
  afterEach(async () => {
    const a = app;
    app = undefined;
    try {
      if (!a) return;
      expect(a.errors).toEqual([]);
      expect(await a.violations()).toEqual([]);
    } finally {
      // Also when an assertion failed: a file left stalling would hold up a
      // later test's player.
      stallingFiles.clear();
      stalledAnswers.clear();
      await a?.close();
    }
  });
  return async (options) => {
    app = await h.open(options);
    return app;
  };
}
