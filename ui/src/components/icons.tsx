// Simple line drawings; stroke and fill follow the text colour.

export function MicIcon() {
  return (
    <svg
      width="12"
      height="14"
      viewBox="0 0 12 14"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.5"
      strokeLinecap="round"
      aria-hidden="true"
    >
      <rect x="3.5" y="0.75" width="5" height="8" rx="2.5" />
      <path d="M1 6.5a5 5 0 0 0 10 0M6 11.5v1.75" />
    </svg>
  );
}

export function WaveIcon() {
  const heights = [9, 16, 22, 16, 9];
  return (
    <svg width="19" height="22" viewBox="0 0 19 22" fill="currentColor" aria-hidden="true">
      {heights.map((h, i) => (
        <rect key={i} x={1 + i * 4} y={(22 - h) / 2} width="2" height={h} rx="1" />
      ))}
    </svg>
  );
}

export function DocumentsIcon() {
  return (
    <svg
      width="19"
      height="19"
      viewBox="0 0 19 19"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.6"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      <path d="M6 4.5V2.8h8.2L17 5.6v9.6h-2.5" />
      <path d="M2 4.5h8.2L13 7.3v9.9H2z" />
    </svg>
  );
}

export function ScreenCheckIcon() {
  return (
    <svg
      width="19"
      height="19"
      viewBox="0 0 19 19"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.6"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      <rect x="1.5" y="2.5" width="16" height="11" rx="1.5" />
      <path d="M6.5 17h6M6.5 8l2 2 4-4" />
    </svg>
  );
}

export function PlayIcon() {
  return (
    <svg width="12" height="12" viewBox="0 0 12 12" fill="currentColor" aria-hidden="true">
      <path d="M3 1.6v8.8a.6.6 0 0 0 .9.5l7-4.4a.6.6 0 0 0 0-1L3.9 1.1a.6.6 0 0 0-.9.5z" />
    </svg>
  );
}

export function PauseIcon() {
  return (
    <svg width="12" height="12" viewBox="0 0 12 12" fill="currentColor" aria-hidden="true">
      <rect x="2.5" y="1.5" width="2.5" height="9" rx="0.8" />
      <rect x="7" y="1.5" width="2.5" height="9" rx="0.8" />
    </svg>
  );
}
