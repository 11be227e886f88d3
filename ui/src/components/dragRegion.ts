// Elements carrying the attribute move the window when pressed with the
// primary button and maximise or restore it on a double press. Only the
// marked element itself counts, not its children (a button inside stays a button).
import { startWindowDrag, toggleMaximize } from '../bridge';

export const DRAG_REGION = 'data-drag-region';

function onMouseDown(event: MouseEvent): void {
  const target = event.target;
  if (event.button !== 0 || !(target instanceof Element) || !target.hasAttribute(DRAG_REGION)) return;
  event.preventDefault();
  (event.detail === 2 ? toggleMaximize() : startWindowDrag()).catch(() => {});
}

/** Starts listening; returns the function that stops it. */
export function installDragRegion(): () => void {
  document.addEventListener('mousedown', onMouseDown);
  return () => document.removeEventListener('mousedown', onMouseDown);
}
