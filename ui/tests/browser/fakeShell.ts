// A scriptable stand-in for the native shell's bridge object, installed into
// the page before any of its scripts run. It answers commands from a table
// (a value, a failure, "hold" to answer later from the test, or the bytes of
// the test server's stand-in for the local file at `args.path`), records
// every call, and lets the test emit events and post channel messages.
//
// This function is serialised into the page: it must not refer to anything
// outside its own body.
export interface FakeConfig {
  answers: Record<string, Answer>;
  storage: Record<string, string>;
  /** Overrides document.hasFocus(). */
  focused: boolean | null;
  notificationPermission: 'granted' | 'denied' | 'default' | null;
}

export type Answer = { value: unknown } | { error: unknown } | { hold: true } | { localBytes: true };

export interface CallRecord {
  i: number;
  cmd: string;
  args: unknown;
  settled: boolean;
}

export function installFakeShell(config: FakeConfig): void {
  const w = window as unknown as Record<string, unknown>;
  if (!sessionStorage.getItem('__fake_seeded')) {
    sessionStorage.setItem('__fake_seeded', '1');
    for (const [k, v] of Object.entries(config.storage)) localStorage.setItem(k, v);
  }
  if (config.focused !== null) {
    const focused = config.focused;
    Document.prototype.hasFocus = () => focused;
  }
  if (config.notificationPermission !== null) {
    Object.defineProperty(Notification, 'permission', { get: () => config.notificationPermission });
  }

  const calls: CallRecord[] = [];
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const channels = new Map<number, { onmessage: ((m: unknown) => void) | null }>();
  const violations: string[] = [];
  let nextChannel = 1;

  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });

  class Channel {
    id = nextChannel++;
    onmessage: ((m: unknown) => void) | null = null;
    constructor() {
      channels.set(this.id, this);
    }
    toJSON() {
      return { __channel: this.id };
    }
  }

  const answers = { ...config.answers };

  w.__TESSMARIL__ = {
    Channel,
    invoke(cmd: string, args?: unknown) {
      const i = calls.length;
      const record: CallRecord = {
        i,
        cmd,
        args: args === undefined ? null : JSON.parse(JSON.stringify(args)),
        settled: false,
      };
      calls.push(record);
      const answer = answers[cmd];
      const p = new Promise((resolve, reject) => {
        if (!answer) reject(`command ${cmd} not found`);
        else if ('localBytes' in answer) {
          const path = String((args as { path?: unknown } | undefined)?.path ?? '');
          fetch(`/local${path.split('/').map(encodeURIComponent).join('/')}`)
            .then((r) => (r.ok ? r.arrayBuffer() : Promise.reject(new Error(String(r.status)))))
            .then(resolve, () => reject('err.readFailed'));
        } else if ('hold' in answer) pending.set(i, { resolve, reject });
        else if ('error' in answer) reject(answer.error);
        else resolve(answer.value);
      });
      return p.finally(() => {
        record.settled = true;
      });
    },
    listen(event: string, handler: (payload: unknown) => void) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return Promise.resolve(() => listeners.get(event)!.delete(handler));
    },
    convertFileSrc(path: string) {
      return `${location.origin}/local${path.split('/').map(encodeURIComponent).join('/')}`;
    },
  };

  w.__fake = {
    calls,
    violations,
    setAnswer(cmd: string, answer: Answer) {
      answers[cmd] = answer;
    },
    settle(i: number, outcome: Answer) {
      const p = pending.get(i);
      if (!p) throw new Error(`call ${i} is not held`);
      pending.delete(i);
      if ('error' in outcome) p.reject(outcome.error);
      else if ('value' in outcome) p.resolve(outcome.value);
    },
    emit(event: string, payload: unknown) {
      for (const handler of listeners.get(event) ?? []) handler(payload);
    },
    listenerCount(event: string) {
      return listeners.get(event)?.size ?? 0;
    },
    post(channel: number, message: unknown) {
      channels.get(channel)?.onmessage?.(message);
    },
  };
}
