import { useEffect } from 'react';
import { invoke } from '../bridge';
import { firstPath, singlePath, type MainState, type MainStore } from './state';

const WAVEFORM_BUCKETS = 600;

/**
 * Keeps the first recording's analysis (with its listening takes) and the
 * lone recording's waveform in step with the list. An answer is applied only
 * while its path is still the one it was asked for.
 */
export function useFileAnswers(store: MainStore, state: MainState): void {
  const first = firstPath(state);
  const single = singlePath(state);

  useEffect(() => {
    store.set({ firstAnalysis: null, listenSet: null, analysisStatus: first ? 'listening' : 'idle' });
    if (!first) return;
    let current = true;
    const stillFirst = () => current && firstPath(store.get()) === first;
    invoke('analyze_quality', { path: first, listen: true }).then(
      (analysis) => {
        if (stillFirst()) {
          store.set({
            firstAnalysis: { path: first, analysis },
            listenSet: analysis?.listen ?? null,
            analysisStatus: 'ready',
          });
        }
      },
      () => {
        if (stillFirst()) store.set({ analysisStatus: 'failed' });
      },
    );
    return () => {
      current = false;
    };
  }, [store, first]);

  useEffect(() => {
    store.set({ singleWaveform: null, trimSelection: null });
    if (!single) return;
    let current = true;
    invoke('waveform_data', { path: single, buckets: WAVEFORM_BUCKETS }).then(
      (waveform) => {
        if (current && singlePath(store.get()) === single) {
          store.set({ singleWaveform: waveform, trimSelection: { start: 0, end: waveform.duration } });
        }
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [store, single]);
}
