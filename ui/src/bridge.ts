// The one module that talks to the native shell. Everything the page asks of
// the native side goes through here; no other module touches the shell's
// global object. Outside the shell (a plain browser) every call fails with
// NO_SHELL, which callers treat like any other failure.
//
// Failures always arrive as strings: a command's error key unchanged
// ("err.saveFailed"), or the shell's own message text.
import type { Analysis, EnhanceReq, EnhanceResult, Progress, UpdateState, WaveformData } from './records';

interface ShellChannel {
  onmessage: ((message: unknown) => void) | null;
}

interface Shell {
  invoke(cmd: string, args?: object): Promise<unknown>;
  Channel: new () => ShellChannel;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  convertFileSrc(path: string): string;
}

declare global {
  interface Window {
    __TESSMARIL__?: Shell;
  }
}

export const NO_SHELL = 'no shell';

function shell(): Shell | undefined {
  return typeof window === 'undefined' ? undefined : window.__TESSMARIL__;
}

/** True when the page runs inside the application's window. */
export function insideShell(): boolean {
  return shell() !== undefined;
}

/** A progress channel for one `enhance_audio` call. */
export interface ProgressChannel {
  readonly native: unknown;
}

/** The commands the page calls: their arguments and answers. */
interface Commands {
  system_locale: [undefined, string];
  engine_ready: [undefined, boolean];
  engine_installed: [undefined, boolean];
  prewarm_engine: [undefined, null];
  is_sandboxed: [undefined, boolean];
  dir_writable: [{ path: string }, boolean];
  take_pending_open: [undefined, string[]];
  waveform_data: [{ path: string; buckets: number }, WaveformData];
  analyze_quality: [{ path: string; listen?: boolean }, Analysis];
  listen_audio: [{ path: string }, ArrayBuffer];
  begin_run: [undefined, null];
  enhance_audio: [{ req: EnhanceReq; channel: ProgressChannel }, EnhanceResult];
  cancel_job: [undefined, null];
  end_run: [undefined, null];
  quit_app: [undefined, null];
}
type Command = keyof Commands;

function call(cmd: string, args?: object): Promise<unknown> {
  const s = shell();
  if (!s) return Promise.reject(NO_SHELL);
  let pending: Promise<unknown>;
  try {
    pending = s.invoke(cmd, args);
  } catch (e) {
    return Promise.reject(String(e));
  }
  return Promise.resolve(pending).catch((e: unknown) => {
    throw String(e);
  });
}

/** Calls an application command; rejects with its error value as a string. */
export function invoke<C extends Command>(
  cmd: C,
  ...args: Commands[C][0] extends undefined ? [] : [Commands[C][0]]
): Promise<Commands[C][1]> {
  const [arg] = args as [object | undefined];
  if (arg && cmd === 'enhance_audio') {
    const { req, channel } = arg as Commands['enhance_audio'][0];
    return call(cmd, { req, channel: channel.native }) as Promise<Commands[C][1]>;
  }
  return call(cmd, arg) as Promise<Commands[C][1]>;
}

/**
 * A new progress channel whose messages go to `onMessage` in the order the
 * engine posted them. Outside the shell the channel never delivers.
 */
export function createChannel(onMessage: (message: Progress) => void): ProgressChannel {
  const s = shell();
  if (!s) return { native: null };
  const channel = new s.Channel();
  channel.onmessage = (message) => onMessage(message as Progress);
  return { native: channel };
}

interface Events {
  'open-file': null;
  'quit-requested': null;
  'app-update': UpdateState;
  'drag-enter': DragPayload;
  'drag-over': DragPayload;
  'drag-drop': DragPayload;
  'drag-leave': DragPayload;
}

export interface DragPayload {
  paths: string[];
  position: { x: number; y: number };
}

/**
 * Listens to a shell event until the returned function is called. The
 * function may be called before registration completes; a registration or
 * removal that fails is ignored.
 */
export function listen<E extends keyof Events>(event: E, handler: (payload: Events[E]) => void): () => void {
  const s = shell();
  if (!s) return () => {};
  let removed = false;
  let unlisten: (() => void) | null = null;
  const drop = (fn: () => void) => {
    try {
      fn();
    } catch {
      // Already gone.
    }
  };
  Promise.resolve()
    .then(() => s.listen(event, (payload) => handler(payload as Events[E])))
    .then(
      (fn) => {
        if (removed) drop(fn);
        else unlisten = fn;
      },
      () => {},
    );
  return () => {
    removed = true;
    if (unlisten) drop(unlisten);
    unlisten = null;
  };
}

/** The URL under which the page may load a local file (audio elements). */
export function localFileUrl(path: string): string {
  const s = shell();
  return s ? s.convertFileSrc(path) : '';
}

// Dialogs --------------------------------------------------------------------

/** Several files through one named extension filter; [] when cancelled. */
export async function openFiles(filterName: string, extensions: readonly string[]): Promise<string[]> {
  const answer = await call('plugin:dialog|open', {
    multiple: true,
    filters: [{ name: filterName, extensions: [...extensions] }],
  });
  if (typeof answer === 'string') return [answer];
  return Array.isArray(answer) ? answer.filter((p): p is string => typeof p === 'string') : [];
}

/** One folder; null when cancelled. */
export async function pickFolder(title: string, defaultPath?: string | null): Promise<string | null> {
  const args: Record<string, unknown> = { directory: true, multiple: false, title };
  if (defaultPath) args.defaultPath = defaultPath;
  const answer = await call('plugin:dialog|open', args);
  if (Array.isArray(answer)) return typeof answer[0] === 'string' ? answer[0] : null;
  return typeof answer === 'string' ? answer : null;
}

/** A warning box with two labelled buttons; true exactly when OK was pressed. */
export async function confirmWarning(text: {
  title: string;
  message: string;
  okLabel: string;
  cancelLabel: string;
}): Promise<boolean> {
  const answer = await call('plugin:dialog|message', { ...text, kind: 'warning' });
  return answer === text.okLabel;
}

// File manager, notifications, window ----------------------------------------

export function revealInFileManager(path: string): Promise<void> {
  return call('plugin:opener|reveal_item_in_dir', { path }).then(() => undefined);
}

/** Whether the page may post notifications; asks the shell when the web view does not know. */
export async function notificationsGranted(): Promise<boolean> {
  const state = typeof Notification === 'undefined' ? 'default' : Notification.permission;
  if (state !== 'default') return state === 'granted';
  return (await call('plugin:notification|is_permission_granted')) === true;
}

export async function requestNotifications(): Promise<boolean> {
  return (await call('plugin:notification|request_permission')) === 'granted';
}

export function notify(title: string, body: string): Promise<void> {
  return call('plugin:notification|notify', { title, body }).then(() => undefined);
}

/** The window's inner size in logical pixels. */
export async function windowLogicalSize(): Promise<{ width: number; height: number }> {
  const [scale, inner] = await Promise.all([
    call('plugin:window|scale_factor'),
    call('plugin:window|inner_size') as Promise<{ width: number; height: number }>,
  ]);
  const factor = typeof scale === 'number' && scale > 0 ? scale : 1;
  return { width: inner.width / factor, height: inner.height / factor };
}

export function setWindowSize(width: number, height: number): Promise<void> {
  return call('plugin:window|set_size', { width, height }).then(() => undefined);
}

export function startWindowDrag(): Promise<void> {
  return call('plugin:window|start_dragging').then(() => undefined);
}

export function toggleMaximize(): Promise<void> {
  return call('plugin:window|toggle_maximize').then(() => undefined);
}
