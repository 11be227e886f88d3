import { clockText } from '../clock';
import { LinkButton } from '../components/LinkButton';
import { RemoveButton } from '../components/RemoveButton';
import type { FileItem, WaveformData } from '../records';
import { textFor } from '../text/text';
import { HeroWaveform } from '../waves/HeroWaveform';

interface Props {
  file: FileItem;
  waveform: WaveformData | null;
  listening: boolean;
  over: boolean;
  running: boolean;
  onAdd: () => void;
  onRemove: (path: string) => void;
}

/** The one recording of a single-file list. */
export function RecordingCard({ file, waveform, listening, over, running, onAdd, onRemove }: Props) {
  return (
    <section className={over ? 'recording over' : 'recording'} aria-label={textFor('files.one', { n: 1 })}>
      <div className="recording-head">
        <span className="recording-name" title={file.path}>
          {file.name}
        </span>
        {waveform && <span className="recording-dur">{clockText(waveform.duration)}</span>}
        {!running && (
          <span className="recording-acts">
            <LinkButton onClick={onAdd}>{textFor('act.add')}</LinkButton>
            <RemoveButton name={file.name} onRemove={() => onRemove(file.path)} />
          </span>
        )}
      </div>
      <HeroWaveform waveform={waveform} listening={listening} />
    </section>
  );
}
