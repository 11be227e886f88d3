import { textFor } from '../text/text';

/**
 * What a player of a local file says beside its button: that its data is
 * late and it waits, or that the file could not be played.
 */
export function PlaybackNote({ waiting, failed }: { waiting: boolean; failed: boolean }) {
  if (failed) {
    return (
      <span className="play-failed" role="alert">
        {textFor('lvl.playFailed')}
      </span>
    );
  }
  if (!waiting) return null;
  return (
    <span className="play-wait" role="status">
      {textFor('stage.loading')}…
    </span>
  );
}
