import type { Bitrate, OutputFormat, TrimRange, WaveformData } from '../records';
import { textFor } from '../text/text';
import { TrimEditor } from '../trim/TrimEditor';
import { Seg } from '../components/Seg';

const FORMATS: OutputFormat[] = ['m4a', 'wav', 'flac'];
const BITRATES: Bitrate[] = [128, 192, 256];

interface Props {
  fileCount: number;
  /** The lone recording's trim, when its waveform is known. */
  trim: { path: string; waveform: WaveformData; selection: TrimRange } | null;
  onTrim: (range: TrimRange) => void;
  format: OutputFormat;
  bitrate: Bitrate;
  disabled: boolean;
  onFormat: (f: OutputFormat) => void;
  onBitrate: (b: Bitrate) => void;
}

/** The disclosure with the trim (one file) and the output format. It starts closed. */
export function Options({ fileCount, trim, onTrim, format, bitrate, disabled, onFormat, onBitrate }: Props) {
  return (
    <details className="more">
      <summary>{textFor(fileCount === 1 ? 'more' : 'more.batch')}</summary>
      <div className="more-body">
        {trim && (
          <TrimEditor
            path={trim.path}
            waveform={trim.waveform}
            range={trim.selection}
            onChange={onTrim}
            disabled={disabled}
          />
        )}
        <div className="more-row">
          <span className="more-label">{textFor('adv.format')}</span>
          <Seg
            values={FORMATS}
            chosen={format}
            label={(f) => f.toUpperCase()}
            disabled={disabled}
            onChoose={onFormat}
          />
        </div>
        {format === 'm4a' && (
          <div className="more-row">
            <span className="more-label">{textFor('adv.bitrate')}</span>
            <Seg values={BITRATES} chosen={bitrate} label={String} disabled={disabled} onChoose={onBitrate} />
          </div>
        )}
        <p className="more-hint">{textFor(`adv.hint.${format}`)}</p>
      </div>
    </details>
  );
}
