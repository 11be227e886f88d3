// The few settings kept in the web view's local storage. Reading accepts only
// the values this front end writes; anything else falls back to the default.
import { STOPS, type Bitrate, type OutputFormat, type Stop } from './records';

/** The part of `Storage` used here, so tests can hand in a plain map. */
export interface SettingsStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

const KEY = {
  onboarding: 'tm_onboarding_v1',
  level: 'tm_level_v1',
  treatment: 'tm_treatment_v1',
  format: 'tm_format',
  bitrate: 'tm_bitrate',
  outdir: 'tm_outdir',
} as const;

const FORMATS: readonly OutputFormat[] = ['m4a', 'wav', 'flac'];
const BITRATES: readonly Bitrate[] = [128, 192, 256];

/** The page's local storage; a storage that cannot be reached reads as empty. */
export function pageStorage(): SettingsStore {
  return {
    getItem(key) {
      try {
        return window.localStorage.getItem(key);
      } catch {
        return null;
      }
    },
    setItem(key, value) {
      try {
        window.localStorage.setItem(key, value);
      } catch {
        // Not kept: the session goes on with the value in memory.
      }
    },
  };
}

function asNumber(raw: string | null): number {
  return raw === null || raw.trim() === '' ? NaN : Number(raw);
}

export function readOnboardingDone(s: SettingsStore): boolean {
  return s.getItem(KEY.onboarding) === 'done';
}

export function writeOnboardingDone(s: SettingsStore): void {
  s.setItem(KEY.onboarding, 'done');
}

/** A fixed stop, or null for Auto. Without a stored level the older treatment key decides. */
export function readLevel(s: SettingsStore): Stop | null {
  let raw = s.getItem(KEY.level);
  if (raw === null) {
    const treatment = s.getItem(KEY.treatment);
    raw = treatment === 'master' ? '0' : treatment === 'ai' ? '50' : 'auto';
  }
  const n = asNumber(raw);
  return (STOPS as readonly number[]).includes(n) ? (n as Stop) : null;
}

export function writeLevel(s: SettingsStore, level: Stop | null): void {
  s.setItem(KEY.level, level === null ? 'auto' : String(level));
}

export function readFormat(s: SettingsStore): OutputFormat {
  const raw = s.getItem(KEY.format);
  return FORMATS.find((f) => f === raw) ?? 'm4a';
}

export function writeFormat(s: SettingsStore, format: OutputFormat): void {
  s.setItem(KEY.format, format);
}

export function readBitrate(s: SettingsStore): Bitrate {
  const n = asNumber(s.getItem(KEY.bitrate));
  return BITRATES.find((b) => b === n) ?? 256;
}

export function writeBitrate(s: SettingsStore, bitrate: Bitrate): void {
  s.setItem(KEY.bitrate, String(bitrate));
}

export function readOutdir(s: SettingsStore): string | null {
  const raw = s.getItem(KEY.outdir);
  return raw ? raw : null;
}

export function writeOutdir(s: SettingsStore, folder: string): void {
  s.setItem(KEY.outdir, folder);
}
