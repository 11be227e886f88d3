import { useEffect, type RefObject } from 'react';
import { insideShell, setWindowSize, windowLogicalSize } from '../bridge';

const MAX_HEIGHT = 1040;

/**
 * The window height (logical pixels) the screen asks for, or null to keep the
 * window as it is. Only content that does not fit grows the window: a window
 * the user made smaller than the opening size stays so while its content fits.
 */
export function grownHeight(needed: number, current: { width: number; height: number }): number | null {
  const target = Math.min(MAX_HEIGHT, needed);
  return target - current.height > 4 ? Math.round(target) : null;
}

/** The height (logical pixels) the screen's content needs: the header and the whole workspace. */
function neededHeight(app: HTMLElement): number {
  const head = app.querySelector<HTMLElement>('.head');
  const work = app.querySelector<HTMLElement>('.workspace') ?? app;
  return (head?.offsetHeight ?? 0) + work.scrollHeight;
}

/**
 * Grows the window (never shrinks it) so the screen's content fits, measuring
 * once per animation frame after any change below the root and any disclosure
 * opening or closing. Only content that grew since the last measurement grows
 * the window, so a size the user gives it stands until the content grows.
 */
export function useWindowGrowth(appRef: RefObject<HTMLElement | null>): void {
  useEffect(() => {
    const app = appRef.current;
    if (!app || !insideShell()) return;
    let frame = 0;
    let lastNeeded = 0;
    // Set from the moment this screen asks for a size until the window has
    // taken one: growing can cross a height at which the layout's spacing
    // changes with nothing changed below the root, so the window's own growth
    // is measured once more, and only that.
    let growing = false;
    const measure = async () => {
      const needed = neededHeight(app);
      const grew = needed > lastNeeded;
      lastNeeded = needed;
      if (!grew) return;
      const size = await windowLogicalSize();
      const height = grownHeight(needed, size);
      if (height === null) return;
      growing = true;
      await setWindowSize(Math.round(size.width), height);
    };
    const schedule = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        measure().catch(() => (growing = false));
      });
    };
    // The window's own growth is measured again; a size the user gives it
    // only sets what the content needs from now on.
    const resized = () => {
      if (!growing) {
        lastNeeded = neededHeight(app);
        return;
      }
      growing = false;
      schedule();
    };
    const observer = new MutationObserver(schedule);
    observer.observe(app, { childList: true, subtree: true, attributes: true, attributeFilter: ['open'] });
    window.addEventListener('resize', resized);
    schedule();
    return () => {
      observer.disconnect();
      window.removeEventListener('resize', resized);
      cancelAnimationFrame(frame);
    };
  }, [appRef]);
}
