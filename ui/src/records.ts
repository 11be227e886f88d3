// Records that cross the bridge (as the native side writes them) and the
// front end's own records of the main screen.

export type OutputFormat = 'm4a' | 'wav' | 'flac';
export type Bitrate = 128 | 192 | 256;

/** The strength stops, in scale order. */
export const STOPS = [0, 25, 50, 100] as const;
export type Stop = (typeof STOPS)[number];

export interface EnhanceReq {
  inputPath: string;
  strength: number;
  format: OutputFormat;
  outputPath: string | null;
  outputDir: string | null;
  trimStart: number | null;
  trimEnd: number | null;
  bitrate: number | null;
}

export interface EnhanceResult {
  outputPath: string;
}

/** One message of an enhancement's progress channel. */
export interface Progress {
  progress: number;
  stage: string;
  etaSecs: number | null;
}

export interface WaveformData {
  duration: number;
  peaks: number[];
}

export interface Take {
  path: string;
  gainDb: number | null;
  noiseDb: number | null;
}

export interface Listen {
  start: number;
  before: string;
  stops: Take[];
  auto: Take | null;
}

/** The answer of `analyze_quality`: the recommendation, flattened, then the takes. */
export interface Analysis {
  recommendedStrength: number;
  quality: string;
  confidence: number | null;
  reasons: string[];
  envelopeSimilarity: number | null;
  clippingRatio: number | null;
  highBandRatio: number | null;
  spectralFlatness: number | null;
  frameDynamicDb: number | null;
  sampleRate: number;
  snrDb: number | null;
  listen: Listen | null;
}

export interface UpdateState {
  status: 'checking' | 'up_to_date' | 'downloading' | 'ready' | 'failed';
  version: string | null;
  notes: string | null;
  error: string | null;
  requested: boolean;
}

export interface FileItem {
  path: string;
  name: string;
}

export interface DoneItem {
  path: string;
  name: string;
  /** The finished file. */
  output: string;
}

export interface FailedItem {
  path: string;
  name: string;
  code: string;
  /** The folder the output was to go to. */
  dir: string;
}

export interface RunProgress {
  pct: number;
  stage: string;
  path: string;
  /** Index of the file in the run, from 0. */
  pos: number;
}

/** Seconds of the source recording. */
export interface TrimRange {
  start: number;
  end: number;
}

export interface FirstAnalysis {
  path: string;
  analysis: Analysis;
}
