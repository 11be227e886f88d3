import { useEffect } from 'react';
import { invoke } from '../bridge';
import { readOutdir, writeBitrate, writeFormat, writeLevel, writeOutdir, type SettingsStore } from '../settings';
import type { MainState, MainStore } from './state';

/**
 * Writes the chosen level, format and bit rate at start and after every
 * change; inside the sandbox also keeps the output folder, and brings a kept
 * folder back once the native side confirms it still takes files.
 */
export function useStoredSettings(store: MainStore, state: MainState, settings: SettingsStore): void {
  const { chosenLevel, outputFormat, aacBitrate, sandboxed, outputFolder } = state;

  useEffect(() => writeLevel(settings, chosenLevel), [settings, chosenLevel]);
  useEffect(() => writeFormat(settings, outputFormat), [settings, outputFormat]);
  useEffect(() => writeBitrate(settings, aacBitrate), [settings, aacBitrate]);

  useEffect(() => {
    if (sandboxed && outputFolder) writeOutdir(settings, outputFolder);
  }, [settings, sandboxed, outputFolder]);

  useEffect(() => {
    if (!sandboxed) return;
    const kept = readOutdir(settings);
    if (!kept) return;
    let alive = true;
    invoke('dir_writable', { path: kept }).then(
      (writable) => {
        // A folder chosen in the meantime wins.
        if (alive && writable === true && store.get().outputFolder === null) store.set({ outputFolder: kept });
      },
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [store, settings, sandboxed]);
}
