// How recordings enter and leave the list. Each function maps the current
// state to the change it makes (null: nothing changes).
import type { FileItem } from '../records';
import { fileItem, isAcceptedFile } from '../paths';
import { textFor } from '../text/text';
import { isDone, type MainState } from './state';

type Change = Partial<MainState> | null;

/** Appends the items whose paths are not yet in `list`, each path once. */
function withNew(list: FileItem[], items: FileItem[]): FileItem[] {
  const seen = new Set(list.map((f) => f.path));
  const out = [...list];
  for (const item of items) {
    if (!seen.has(item.path)) {
      seen.add(item.path);
      out.push(item);
    }
  }
  return out;
}

/**
 * Adds the accepted paths. During a run they wait for it to end; after a run
 * in which every file finished they start a new list; otherwise they extend it.
 */
export function addFiles(s: MainState, paths: readonly unknown[]): Change {
  const kept = paths.filter(isAcceptedFile).map(fileItem);
  if (kept.length === 0) {
    return paths.length > 0 ? { errorMessage: textFor('err.notAudio') } : null;
  }
  if (s.running) {
    const inList = new Set(s.fileList.map((f) => f.path));
    return {
      waitingFiles: withNew(
        s.waitingFiles,
        kept.filter((f) => !inList.has(f.path)),
      ),
    };
  }
  const finished = s.fileList.length > 0 && s.fileList.every((f) => isDone(s, f.path));
  const change: Partial<MainState> = { errorMessage: null, noteMessage: null };
  if (finished) {
    change.doneList = [];
    change.failedList = [];
  }
  if (s.carryOver.length > 0) change.carryOver = [];
  const base = finished ? s.carryOver : withNew(s.fileList, s.carryOver);
  change.fileList = withNew(base, kept);
  return change;
}

export function startOver(s: MainState): Change {
  return {
    fileList: s.carryOver,
    carryOver: [],
    doneList: [],
    failedList: [],
    errorMessage: null,
    noteMessage: null,
    fileProgress: null,
  };
}

/** Removes a recording (never during a run). */
export function removeFile(s: MainState, path: string): Change {
  if (s.running) return null;
  const rest = s.fileList.filter((f) => f.path !== path);
  if (rest.length === 0 && s.carryOver.length > 0) return startOver(s);
  return {
    fileList: rest,
    doneList: s.doneList.filter((d) => d.path !== path),
    failedList: s.failedList.filter((f) => f.path !== path),
    errorMessage: null,
  };
}
