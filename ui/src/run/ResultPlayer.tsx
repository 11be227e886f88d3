import { useEffect, useRef, useState } from 'react';
import { LinkButton } from '../components/LinkButton';
import { localFileUrl } from '../bridge';
import { textFor } from '../text/text';

/** Plays a finished file; loads it only when first played. */
export function ResultPlayer({ output }: { output: string }) {
  const audio = useRef<HTMLAudioElement>(null);
  const [playing, setPlaying] = useState(false);

  useEffect(() => {
    const el = audio.current;
    return () => el?.pause();
  }, [output]);

  const toggle = () => {
    const el = audio.current;
    if (!el) return;
    if (!el.paused) {
      el.pause();
      return;
    }
    el.play().catch(() => {});
  };

  return (
    <>
      <audio
        ref={audio}
        src={localFileUrl(output)}
        preload="none"
        onPlay={() => setPlaying(true)}
        onPause={() => setPlaying(false)}
        onEnded={() => setPlaying(false)}
      />
      <LinkButton onClick={toggle}>{textFor(playing ? 'trim.pause' : 'done.listen')}</LinkButton>
    </>
  );
}
