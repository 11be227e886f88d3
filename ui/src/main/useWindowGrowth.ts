import { useEffect, type RefObject } from 'react';
import { insideShell, setWindowSize, windowLogicalSize } from '../bridge';

const MIN_HEIGHT = 560;
const MAX_HEIGHT = 1040;

/** The window height (logical pixels) the screen asks for, or null to keep the window as it is. */
export function grownHeight(needed: number, current: { width: number; height: number }): number | null {
  const target = Math.min(MAX_HEIGHT, Math.max(MIN_HEIGHT, needed));
  return target - current.height > 4 ? Math.round(target) : null;
}

async function measure(app: HTMLElement): Promise<void> {
  const head = app.querySelector<HTMLElement>('.head');
  const work = app.querySelector<HTMLElement>('.workspace') ?? app;
  const needed = (head?.offsetHeight ?? 0) + work.scrollHeight;
  const size = await windowLogicalSize();
  const height = grownHeight(needed, size);
  if (height !== null) await setWindowSize(Math.round(size.width), height);
}

/**
 * Grows the window (never shrinks it) so the screen's content fits, measuring
 * once per animation frame after any change below the root, any disclosure
 * opening or closing, and any resize of the window.
 */
export function useWindowGrowth(appRef: RefObject<HTMLElement | null>): void {
  useEffect(() => {
    const app = appRef.current;
    if (!app || !insideShell()) return;
    let frame = 0;
    const schedule = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        measure(app).catch(() => {});
      });
    };
    const observer = new MutationObserver(schedule);
    observer.observe(app, { childList: true, subtree: true, attributes: true, attributeFilter: ['open'] });
    // Growing can cross a height at which the layout's spacing changes without
    // any change below the root, so a grown window is measured once more.
    window.addEventListener('resize', schedule);
    schedule();
    return () => {
      observer.disconnect();
      window.removeEventListener('resize', schedule);
      cancelAnimationFrame(frame);
    };
  }, [appRef]);
}
