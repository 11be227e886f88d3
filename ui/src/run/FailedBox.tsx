import { textFor } from '../text/text';
import { LinkButton } from '../components/LinkButton';
import type { MainState } from '../main/state';
import { failedMessage } from './runController';

/** What went wrong with the files of the last run. */
export function FailedBox({ state, onPickOther }: { state: MainState; onPickOther: () => void }) {
  const { failedList, fileList } = state;
  const cantWrite = failedList.some((f) => f.code === 'err.cantWriteHere');
  return (
    <div className="err failed-box" role="alert">
      {fileList.length === 1 ? (
        <p>{failedMessage(failedList[0])}</p>
      ) : (
        failedList.map((f) => <p key={f.path}>{textFor('err.inFile', { name: f.name, msg: failedMessage(f) })}</p>)
      )}
      {cantWrite && <LinkButton onClick={onPickOther}>{textFor('out.pickOther')}</LinkButton>}
    </div>
  );
}
