import { useMemo, useRef, useState } from 'react';
import { openFiles, pickFolder, revealInFileManager } from '../bridge';
import { ACCEPTED_EXTENSIONS } from '../paths';
import { pageStorage, writeOnboardingDone, type SettingsStore } from '../settings';
import { textFor } from '../text/text';
import { Header } from '../components/Header';
import { StrengthPicker } from '../picker/StrengthPicker';
import { DonePanel } from '../run/DonePanel';
import { FailedBox } from '../run/FailedBox';
import { ProgressPanel, stageLine } from '../run/ProgressPanel';
import { RunButton } from '../run/RunButton';
import { cancelRun, pickFolderAndRun, runBatch } from '../run/runController';
import { DropArea } from './DropArea';
import { FileList } from './FileList';
import { addFiles, removeFile, startOver } from './intake';
import { Onboarding } from './Onboarding';
import { Options } from './Options';
import { OutputFolderLine } from './OutputFolderLine';
import { PreparingPanel } from './PreparingPanel';
import { RecordingCard } from './RecordingCard';
import { initialState, isDone, type MainState, type MainStore } from './state';
import { createStore, useStore } from './store';
import { useFileAnswers } from './useFileAnswers';
import { useStartup } from './useStartup';
import { useStoredSettings } from './useStoredSettings';
import { useWindowGrowth } from './useWindowGrowth';

const ignore = () => {};

/** Everything the screen's controls do, bound once to the store. */
function actionsFor(store: MainStore, settings: SettingsStore) {
  const add = (paths: readonly unknown[]) => store.set((s) => addFiles(s, paths));
  return {
    addFiles: add,
    removeFile: (path: string) => store.set((s) => removeFile(s, path)),
    startOver: () => store.set(startOver),
    pickFiles: () => {
      openFiles(textFor('picker.audio'), ACCEPTED_EXTENSIONS).then((paths) => {
        if (paths.length > 0) add(paths);
      }, ignore);
    },
    finishOnboarding: () => {
      writeOnboardingDone(settings);
      store.set({ onboardingShown: false });
    },
    changeOutputFolder: () => {
      pickFolder(textFor('out.pick'), store.get().outputFolder).then((folder) => {
        if (folder) store.set({ outputFolder: folder });
      }, ignore);
    },
    reveal: (output: string) => {
      revealInFileManager(output).catch(ignore);
    },
    run: (allFiles = false) => void runBatch(store, allFiles),
    cancel: () => cancelRun(store),
    pickFolderAndRun: () => void pickFolderAndRun(store),
  };
}

function footnote(s: MainState): string | null {
  if (s.fileList.length < 2) return null;
  const prefix = s.chosenLevel === null ? `${textFor('auto.eachFile')} ` : '';
  return prefix + textFor('prev.firstFile', { name: s.fileList[0].name });
}

function Workspace({
  state,
  store,
  actions,
}: {
  state: MainState;
  store: MainStore;
  actions: ReturnType<typeof actionsFor>;
}) {
  const { fileList, running } = state;
  const count = fileList.length;
  const resultsComplete =
    state.doneList.length > 0 &&
    fileList.every((f) => isDone(state, f.path) || state.failedList.some((x) => x.path === f.path));
  const single = count === 1 ? fileList[0] : null;

  return (
    <>
      {count === 0 && <DropArea over={state.dragOver} onPick={() => !running && actions.pickFiles()} />}
      {single && (
        <RecordingCard
          file={single}
          waveform={state.singleWaveform}
          listening={state.analysisStatus === 'listening' || running}
          over={state.dragOver}
          running={running}
          onAdd={actions.pickFiles}
          onRemove={actions.removeFile}
        />
      )}
      {count > 1 && (
        <FileList
          state={state}
          onAdd={actions.pickFiles}
          onClear={actions.startOver}
          onRemove={actions.removeFile}
          onReveal={actions.reveal}
        />
      )}

      {count > 0 && (
        <section className="decision">
          <StrengthPicker
            status={state.analysisStatus}
            analysis={state.firstAnalysis?.analysis ?? null}
            listenSet={state.listenSet}
            chosenLevel={state.chosenLevel}
            onChoose={(level) => store.set({ chosenLevel: level })}
            disabled={running}
            footnote={footnote(state)}
          />
        </section>
      )}

      {count > 0 && !running && (
        <Options
          fileCount={count}
          trim={
            single && state.singleWaveform && state.trimSelection
              ? { path: single.path, waveform: state.singleWaveform, selection: state.trimSelection }
              : null
          }
          onTrim={(range) => store.set({ trimSelection: range })}
          format={state.outputFormat}
          bitrate={state.aacBitrate}
          disabled={running}
          onFormat={(outputFormat) => store.set({ outputFormat })}
          onBitrate={(aacBitrate) => store.set({ aacBitrate })}
        />
      )}

      {state.errorMessage !== null && (
        <div className="err" role="alert">
          {state.errorMessage}
        </div>
      )}
      {state.failedList.length > 0 && !running && <FailedBox state={state} onPickOther={actions.pickFolderAndRun} />}
      {state.noteMessage !== null && !running && <div className="note">{state.noteMessage}</div>}
      <p className="sr-only" aria-live="polite">
        {running && state.fileProgress ? stageLine(state, true) : ''}
      </p>

      {state.outputFolder !== null && !running && (
        <OutputFolderLine
          folder={state.outputFolder}
          sandboxed={state.sandboxed}
          onChange={actions.changeOutputFolder}
          onBeside={() => store.set({ outputFolder: null })}
        />
      )}

      {running && state.fileProgress ? (
        <ProgressPanel state={state} onCancel={actions.cancel} />
      ) : resultsComplete ? (
        <DonePanel
          state={state}
          onReveal={actions.reveal}
          onStartOver={actions.startOver}
          onRetry={() => actions.run()}
          onAgain={() => actions.run(true)}
        />
      ) : count > 0 ? (
        <div className="action-stack">
          <RunButton state={state} onRun={() => actions.run()} />
        </div>
      ) : null}

      {state.engineReady === false && <footer className="foot warn">{textFor('foot.warn')}</footer>}
      {state.updateVersion !== null && <footer className="foot">{textFor('upd.ready')}</footer>}
    </>
  );
}

/** The application's one screen: it owns the working state of the front end. */
export function MainScreen() {
  const [settings] = useState(pageStorage);
  const [store] = useState(() => createStore(initialState(settings)));
  const state = useStore(store);
  const actions = useMemo(() => actionsFor(store, settings), [store, settings]);
  const appRef = useRef<HTMLDivElement>(null);

  useStartup(store, actions.addFiles);
  useFileAnswers(store, state);
  useStoredSettings(store, state, settings);
  useWindowGrowth(appRef);

  const count = state.fileList.length;
  let body;
  if (state.onboardingShown) body = <Onboarding onContinue={actions.finishOnboarding} />;
  else if (state.prewarming && state.firstRun) body = <PreparingPanel />;
  else body = <Workspace state={state} store={store} actions={actions} />;

  return (
    <div className="app" ref={appRef}>
      <Header />
      <main className={`workspace ${count === 0 ? 'is-empty' : 'has-files'}`}>{body}</main>
    </div>
  );
}
