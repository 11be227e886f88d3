import { useEffect, useRef, useState, type RefObject } from 'react';
import { createElementPlayer, type ElementPlayer } from './elementPlayer';

export interface PlaybackOptions {
  /** Called on every animation frame while the element plays, with its position in seconds. */
  onFrame?: (seconds: number) => void;
  /** Called whenever playback stops: paused, ended or failed. */
  onStop?: () => void;
}

export interface Playback extends Omit<ElementPlayer, 'dispose'> {
  /** Asked to play and not paused since: the button offers to pause. */
  playing: boolean;
  /** Playing, and the position has stood still for a moment: the data is late. */
  waiting: boolean;
  /** The last start failed: the element reported an error, refused to start, or stood still too long. */
  failed: boolean;
}

/**
 * The playback of the audio element in `audio` for a button that reads
 * "play" or "pause" (elementPlayer.ts). `toggle`, `reset` and `events` stay
 * the same for the life of the component; call `reset` when the element's
 * source changes.
 */
export function usePlayback(audio: RefObject<HTMLAudioElement | null>, options: PlaybackOptions = {}): Playback {
  const [playing, setPlaying] = useState(false);
  const [waiting, setWaiting] = useState(false);
  const [failed, setFailed] = useState(false);
  const latest = useRef(options);
  latest.current = options;
  const [player] = useState(() =>
    createElementPlayer(
      () => audio.current,
      () => ({ setPlaying, setWaiting, setFailed, onFrame: latest.current.onFrame, onStop: latest.current.onStop }),
    ),
  );
  useEffect(() => player.dispose, [player]);
  return { playing, waiting, failed, toggle: player.toggle, reset: player.reset, events: player.events };
}
