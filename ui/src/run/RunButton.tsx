import { textFor } from '../text/text';
import { isDone, type MainState } from '../main/state';

export function runButtonLabel(s: MainState): string {
  if (s.doneList.length > 0) {
    const left = s.fileList.filter((f) => !isDone(s, f.path)).length;
    return left === 1 ? textFor('btn.enhanceRestOne') : textFor('btn.enhanceRest', { n: left });
  }
  return s.fileList.length > 1 ? textFor('btn.enhanceN', { n: s.fileList.length }) : textFor('btn.enhance');
}

export function RunButton({ state, onRun }: { state: MainState; onRun: () => void }) {
  const disabled =
    state.running || state.prewarming || state.analysisStatus === 'listening' || state.fileList.length === 0;
  return (
    <button type="button" className="go" disabled={disabled} onClick={onRun}>
      {runButtonLabel(state)}
    </button>
  );
}
