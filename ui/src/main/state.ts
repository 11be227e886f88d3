// The working state of the main screen and the values derived from it.
import type {
  Bitrate,
  DoneItem,
  FailedItem,
  FileItem,
  FirstAnalysis,
  Listen,
  OutputFormat,
  RunProgress,
  Stop,
  TrimRange,
  WaveformData,
} from '../records';
import { readBitrate, readFormat, readLevel, readOnboardingDone, type SettingsStore } from '../settings';
import type { Store } from './store';

export type AnalysisStatus = 'idle' | 'listening' | 'ready' | 'failed';

export interface MainState {
  onboardingShown: boolean;
  fileList: FileItem[];
  /** A fixed stop, or null for Auto. */
  chosenLevel: Stop | null;
  firstAnalysis: FirstAnalysis | null;
  listenSet: Listen | null;
  analysisStatus: AnalysisStatus;
  outputFormat: OutputFormat;
  aacBitrate: Bitrate;
  running: boolean;
  dragOver: boolean;
  fileProgress: RunProgress | null;
  runTotal: number;
  doneList: DoneItem[];
  failedList: FailedItem[];
  errorMessage: string | null;
  noteMessage: string | null;
  engineReady: boolean | null;
  /** Clock times in ms; 0 when none. */
  fileStartedAt: number;
  runStartedAt: number;
  singleWaveform: WaveformData | null;
  trimSelection: TrimRange | null;
  prewarming: boolean;
  firstRun: boolean;
  sandboxed: boolean;
  /** Null: beside each source file. */
  outputFolder: string | null;
  updateVersion: string | null;
  cancelRequested: boolean;
  stopping: boolean;
  waitingFiles: FileItem[];
  carryOver: FileItem[];
}

export type MainStore = Store<MainState>;

export function initialState(settings: SettingsStore): MainState {
  return {
    onboardingShown: !readOnboardingDone(settings),
    fileList: [],
    chosenLevel: readLevel(settings),
    firstAnalysis: null,
    listenSet: null,
    analysisStatus: 'idle',
    outputFormat: readFormat(settings),
    aacBitrate: readBitrate(settings),
    running: false,
    dragOver: false,
    fileProgress: null,
    runTotal: 0,
    doneList: [],
    failedList: [],
    errorMessage: null,
    noteMessage: null,
    engineReady: null,
    fileStartedAt: 0,
    runStartedAt: 0,
    singleWaveform: null,
    trimSelection: null,
    prewarming: true,
    firstRun: false,
    sandboxed: false,
    outputFolder: null,
    updateVersion: null,
    cancelRequested: false,
    stopping: false,
    waitingFiles: [],
    carryOver: [],
  };
}

export function firstPath(s: MainState): string | null {
  return s.fileList.length > 0 ? s.fileList[0].path : null;
}

export function singlePath(s: MainState): string | null {
  return s.fileList.length === 1 ? s.fileList[0].path : null;
}

export function doneItem(s: MainState, path: string): DoneItem | undefined {
  return s.doneList.find((d) => d.path === path);
}

export function isDone(s: MainState, path: string): boolean {
  return doneItem(s, path) !== undefined;
}

/** The failure of a file that is not done, if any. */
export function failedItem(s: MainState, path: string): FailedItem | undefined {
  return isDone(s, path) ? undefined : s.failedList.find((f) => f.path === path);
}
