import type { ReactNode } from 'react';

/** A quiet pill-shaped text button. */
export function LinkButton({ onClick, children }: { onClick: () => void; children: ReactNode }) {
  return (
    <button type="button" className="linkbtn" onClick={onClick}>
      {children}
    </button>
  );
}
