// Takes the recordings of the main screen through the native enhancement, one
// file after the other, and collects what finished and what failed.
import { createChannel, invoke, notificationsGranted, notify, pickFolder, requestNotifications } from '../bridge';
import type { Analysis, DoneItem, EnhanceReq, FailedItem, FileItem } from '../records';
import { baseName, parentFolder } from '../paths';
import { errorText, textFor } from '../text/text';
import { isDone, type MainState, type MainStore } from '../main/state';
import { isFullRange, trimDuration } from '../trim/trimRange';

const ignore = () => {};

/** The message shown for a failed file. */
export function failedMessage(item: FailedItem): string {
  return item.code === 'err.cantWriteHere'
    ? textFor('err.cantWriteHere', { dir: baseName(item.dir) })
    : errorText(item.code);
}

/** The trim to send: only for a lone recording whose selection is not its full length. */
export function requestTrim(s: MainState): { start: number; end: number } | null {
  const sel = s.trimSelection;
  const wave = s.singleWaveform;
  if (s.fileList.length !== 1 || !sel || !wave) return null;
  return isFullRange(sel, trimDuration(wave)) ? null : sel;
}

/** Appends the items whose paths `list` lacks. */
function appendNew(list: FileItem[], items: FileItem[]): FileItem[] {
  const seen = new Set(list.map((f) => f.path));
  return [...list, ...items.filter((f) => !seen.has(f.path) && seen.add(f.path))];
}

/**
 * Runs the recordings that are not done (or all of them), into `folder` when
 * given, else into the chosen output folder. Does nothing while a run, the
 * engine preparation or the first analysis is under way.
 */
export async function runBatch(store: MainStore, allFiles = false, folder: string | null = null): Promise<void> {
  let s = store.get();
  if (s.fileList.length === 0 || s.running || s.prewarming || s.analysisStatus === 'listening') return;
  const targetsOf = (st: MainState) => (allFiles ? st.fileList : st.fileList.filter((f) => !isDone(st, f.path)));
  let targets = targetsOf(s);
  if (targets.length === 0) return;

  let dir = folder ?? s.outputFolder;
  if (s.sandboxed && !dir) {
    const picked = await pickFolder(textFor('out.pick'), parentFolder(targets[0].path)).catch(() => null);
    if (!picked) return;
    // The dialog gave time for another run to start.
    if (store.get().running) return;
    dir = picked;
    store.set({ outputFolder: picked });
    // The list may have changed while the dialog was open.
    s = store.get();
    targets = targetsOf(s);
    if (targets.length === 0) return;
  }

  // The options in force are those of this moment.
  const { chosenLevel: level, outputFormat: format, aacBitrate, firstAnalysis } = s;
  const trim = requestTrim(s);
  let kept: DoneItem[] = allFiles ? [] : s.doneList;
  const finished: DoneItem[] = [];
  const failed: FailedItem[] = [];
  let stopped = false;
  let cancelledDuringFile = false;

  store.set({
    running: true,
    errorMessage: null,
    noteMessage: null,
    doneList: kept,
    failedList: [],
    runTotal: targets.length,
    runStartedAt: Date.now(),
    cancelRequested: false,
    stopping: false,
  });

  try {
    await invoke('begin_run');
    for (const [pos, { path, name }] of targets.entries()) {
      if (store.get().cancelRequested) {
        stopped = true;
        break;
      }

      let strength: number;
      if (level === null) {
        store.set({ fileProgress: { pct: 0, stage: 'analyzing', path, pos } });
        const analysis: Analysis | null =
          firstAnalysis?.path === path
            ? firstAnalysis.analysis
            : await invoke('analyze_quality', { path }).catch(() => null);
        if (store.get().cancelRequested) {
          stopped = cancelledDuringFile = true;
          break;
        }
        strength = typeof analysis?.recommendedStrength === 'number' ? analysis.recommendedStrength : 0;
      } else {
        strength = level;
      }

      // Messages that arrive after the call has settled belong to no file.
      let live = true;
      const channel = createChannel((message) => {
        if (live) store.set({ fileProgress: { pct: message.progress, stage: message.stage, path, pos } });
      });
      store.set({ fileStartedAt: Date.now(), fileProgress: { pct: 0, stage: 'starting', path, pos } });

      const req: EnhanceReq = {
        inputPath: path,
        strength,
        format,
        outputPath: null,
        outputDir: dir,
        trimStart: trim ? trim.start : null,
        trimEnd: trim ? trim.end : null,
        bitrate: format === 'm4a' ? aacBitrate : null,
      };
      try {
        const result = await invoke('enhance_audio', { req, channel });
        const item: DoneItem = { path, name, output: result.outputPath };
        finished.push(item);
        kept = [...kept.filter((d) => d.path !== path), item];
        store.set({ doneList: kept });
      } catch (failure) {
        const code = String(failure);
        if (code === 'err.cancelled' || store.get().cancelRequested) {
          stopped = cancelledDuringFile = true;
          break;
        }
        failed.push({ path, name, code, dir: dir ?? parentFolder(path) });
        store.set({ failedList: [...failed] });
      } finally {
        live = false;
      }
    }

    if (stopped) {
      store.set({ noteMessage: textFor(cancelledDuringFile ? 'run.stopped' : 'run.stoppedSaved') });
    } else if (finished.length > 0) {
      void notifyDone(finished);
    }
  } catch (failure) {
    store.set({ errorMessage: errorText(failure) });
  } finally {
    invoke('end_run').catch(ignore);
    store.set((now) => {
      const change: Partial<MainState> = { running: false, fileProgress: null, stopping: false, waitingFiles: [] };
      if (now.waitingFiles.length > 0) {
        const allKept = now.fileList.every((f) => kept.some((d) => d.path === f.path));
        if (allKept) change.carryOver = appendNew(now.carryOver, now.waitingFiles);
        else change.fileList = appendNew(now.fileList, now.waitingFiles);
      }
      return change;
    });
  }
}

/** Asks the run to stop: at the next file, after an analysis, or through the engine. */
export function cancelRun(store: MainStore): void {
  store.set({ cancelRequested: true, stopping: true });
  invoke('cancel_job').catch(ignore);
}

/** A new output folder, then a run of the files that are not done into it. */
export async function pickFolderAndRun(store: MainStore): Promise<void> {
  const picked = await pickFolder(textFor('out.pick')).catch(() => null);
  if (!picked) return;
  store.set({ outputFolder: picked });
  await runBatch(store, false, picked);
}

/** Tells the user, when the window is not in front, that the run's files are ready. */
export async function notifyDone(finished: DoneItem[]): Promise<void> {
  if (document.hasFocus()) return;
  try {
    if (!(await notificationsGranted()) && !(await requestNotifications())) return;
    const body =
      finished.length === 1
        ? textFor('notif.done', { name: baseName(finished[0].output) })
        : textFor('notif.doneN', { n: finished.length });
    await notify('Tessmaril', body);
  } catch {
    // A missing notification is no failure of the run.
  }
}
