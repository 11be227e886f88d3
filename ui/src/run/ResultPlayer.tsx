import { useEffect, useRef } from 'react';
import { LinkButton } from '../components/LinkButton';
import { PlaybackNote } from '../components/PlaybackNote';
import { usePlayback } from '../components/usePlayback';
import { localFileUrl } from '../bridge';
import { textFor } from '../text/text';

/** Plays a finished file; loads it only when first played. */
export function ResultPlayer({ output }: { output: string }) {
  const audio = useRef<HTMLAudioElement>(null);
  const { playing, waiting, failed, toggle, reset, events } = usePlayback(audio);

  useEffect(() => reset, [output, reset]);

  return (
    <>
      <audio ref={audio} src={localFileUrl(output)} preload="none" {...events} />
      <LinkButton onClick={() => toggle()}>{textFor(playing ? 'trim.pause' : 'done.listen')}</LinkButton>
      <PlaybackNote waiting={waiting} failed={failed} />
    </>
  );
}
