import { equaliserDelays } from './heroBars';

const DELAYS = equaliserDelays(28);

/** The pulsing bar row of the preparing and progress panels. */
export function EqualiserBars() {
  return (
    <div className="eq" aria-hidden="true">
      {DELAYS.map((delay) => (
        <span key={delay} style={{ animationDelay: delay }} />
      ))}
    </div>
  );
}
