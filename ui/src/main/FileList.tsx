import { RemoveButton } from '../components/RemoveButton';
import { LinkButton } from '../components/LinkButton';
import type { FileItem } from '../records';
import { failedMessage } from '../run/runController';
import { textFor } from '../text/text';
import { doneItem, failedItem, type MainState } from './state';

interface Props {
  state: MainState;
  onAdd: () => void;
  onClear: () => void;
  onRemove: (path: string) => void;
  onReveal: (output: string) => void;
}

function Row({ file, state, onRemove, onReveal }: { file: FileItem } & Omit<Props, 'onAdd' | 'onClear'>) {
  const { running, fileProgress } = state;
  const current = running && fileProgress?.path === file.path;
  const done = doneItem(state, file.path);
  const failed = current ? undefined : failedItem(state, file.path);
  const cls = current ? 'on' : done ? 'done' : failed ? 'failed' : '';
  return (
    <li className={cls || undefined}>
      <span className="dot" aria-hidden="true" />
      <span className="file-name" title={file.path}>
        {file.name}
      </span>
      {current && fileProgress && <span className="file-stage">{textFor(`stage.${fileProgress.stage}`)}</span>}
      {!current && done && !running && (
        <button type="button" className="reveal" onClick={() => onReveal(done.output)}>
          {textFor('act.reveal')}
        </button>
      )}
      {failed && (
        <span className="file-failed" title={failedMessage(failed)}>
          {textFor('file.failed')}
        </span>
      )}
      {!done && !running && <RemoveButton name={file.name} onRemove={() => onRemove(file.path)} />}
    </li>
  );
}

/** The list of two or more recordings, with each one's run state. */
export function FileList(props: Props) {
  const { state, onAdd, onClear } = props;
  return (
    <section className={state.dragOver ? 'files over' : 'files'}>
      <div className="files-head">
        <span>{textFor('files.many', { n: state.fileList.length })}</span>
        {!state.running && (
          <span className="files-acts">
            <LinkButton onClick={onAdd}>{textFor('act.add')}</LinkButton>
            <LinkButton onClick={onClear}>{textFor('act.clear')}</LinkButton>
          </span>
        )}
      </div>
      <ul>
        {state.fileList.map((file) => (
          <Row key={file.path} file={file} {...props} />
        ))}
      </ul>
    </section>
  );
}
