import { baseName, folderName, parentFolder } from '../paths';
import { LinkButton } from '../components/LinkButton';
import { textFor } from '../text/text';
import type { MainState } from '../main/state';
import { ResultPlayer } from './ResultPlayer';

/** The sentence that says where the results went. */
export function doneLine(s: MainState): string {
  const done = s.doneList;
  const n = done.length;
  if (n === 1) return textFor('done.one', { name: baseName(done[0].output), dir: folderName(done[0].output) });
  const first = parentFolder(done[0].output);
  if (done.every((d) => parentFolder(d.output) === first))
    return textFor('done.many', { n, dir: folderName(done[0].output) });
  if (done.every((d) => parentFolder(d.output) === parentFolder(d.path))) return textFor('done.manyMixed', { n });
  return textFor('done.manyDirs', { n });
}

interface Props {
  state: MainState;
  onReveal: (output: string) => void;
  onStartOver: () => void;
  onRetry: () => void;
  onAgain: () => void;
}

export function DonePanel({ state, onReveal, onStartOver, onRetry, onAgain }: Props) {
  const { doneList, failedList, carryOver, fileList } = state;
  return (
    <section className="done-panel">
      <div className="done-check" aria-hidden="true">
        ✓
      </div>
      <h2>
        {failedList.length > 0
          ? textFor('done.partTitle', { n: doneList.length, of: fileList.length })
          : textFor('done.title')}
      </h2>
      <p className="done-line">{doneLine(state)}</p>
      <button type="button" className="go done-open" onClick={() => onReveal(doneList[0].output)}>
        {textFor('act.reveal')}
      </button>
      <div className="done-actions">
        {doneList.length === 1 && <ResultPlayer output={doneList[0].output} />}
        {carryOver.length > 0 && (
          <LinkButton onClick={onStartOver}>
            {carryOver.length === 1 ? textFor('done.nextOne') : textFor('done.next', { n: carryOver.length })}
          </LinkButton>
        )}
        {failedList.length > 0 && <LinkButton onClick={onRetry}>{textFor('done.retryFailed')}</LinkButton>}
        <LinkButton onClick={onAgain}>{textFor('done.again')}</LinkButton>
        <LinkButton onClick={onStartOver}>{textFor('done.new')}</LinkButton>
      </div>
    </section>
  );
}
