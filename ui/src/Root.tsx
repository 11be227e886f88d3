import { useEffect, useState } from 'react';
import { insideShell, invoke } from './bridge';
import { ErrorBoundary } from './ErrorBoundary';
import { MainScreen } from './main/MainScreen';
import { setLanguage } from './text/text';

/** Renders once the interface language is settled: the system's choice inside the shell. */
export function Root() {
  const [ready, setReady] = useState(() => !insideShell());

  useEffect(() => {
    if (ready) return;
    let alive = true;
    invoke('system_locale')
      .then(
        (tag) => alive && setLanguage(tag),
        () => {},
      )
      .finally(() => alive && setReady(true));
    return () => {
      alive = false;
    };
  }, [ready]);

  if (!ready) return null;
  return (
    <ErrorBoundary>
      <MainScreen />
    </ErrorBoundary>
  );
}
