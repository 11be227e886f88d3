import { useEffect } from 'react';
import { MicIcon } from './icons';
import { DRAG_REGION, installDragRegion } from './dragRegion';

const drag = { [DRAG_REGION]: '' };

/** The window's title bar: its whole surface moves the window. */
export function Header() {
  useEffect(installDragRegion, []);
  return (
    <header className="head" {...drag}>
      <div className="head-brand" {...drag}>
        <span className="logo" aria-hidden="true">
          <MicIcon />
        </span>
        <h1 {...drag}>Tessmaril</h1>
      </div>
    </header>
  );
}
