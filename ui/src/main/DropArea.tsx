import { textFor } from '../text/text';

const SIGNAL = [18, 32, 48, 64, 82, 64, 48, 32, 18];

export function DropArea({ over, onPick }: { over: boolean; onPick: () => void }) {
  return (
    <button type="button" className={over ? 'drop over' : 'drop'} aria-label={textFor('drop.aria')} onClick={onPick}>
      <span className="drop-signal" aria-hidden="true">
        {SIGNAL.map((h, i) => (
          <span key={i} style={{ height: `${h}%` }} />
        ))}
      </span>
      <span className="drop-title">{textFor('drop.title')}</span>
      <span className="drop-sub">{textFor('drop.sub')}</span>
      <span className="drop-action">{textFor('drop.choose')}</span>
      <span className="drop-formats">M4A · MP3 · WAV · MP4 · MOV</span>
    </button>
  );
}
