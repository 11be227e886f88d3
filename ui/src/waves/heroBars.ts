export const HERO_BARS = 96;

/**
 * The heights (0.07 to 1) of the hero strip's bars: each the largest absolute
 * peak of its share of the peaks, or a fixed placeholder shape without peaks.
 */
export function heroBars(peaks: readonly number[] | null | undefined): number[] {
  const p = Array.isArray(peaks) ? peaks : [];
  const bars: number[] = [];
  for (let i = 0; i < HERO_BARS; i++) {
    if (p.length === 0) {
      bars.push(Math.min(0.82, 0.1 + Math.abs(Math.sin(0.31 * i)) * 0.2 + Math.abs(Math.sin(0.071 * i)) * 0.28));
      continue;
    }
    const from = Math.floor((i * p.length) / HERO_BARS);
    const to = Math.min(p.length, Math.max(from + 1, Math.floor(((i + 1) * p.length) / HERO_BARS)));
    let top = 0;
    for (let j = from; j < to; j++) top = Math.max(top, Math.abs(p[j]) || 0);
    bars.push(Math.min(1, Math.max(0.07, top)));
  }
  return bars;
}

/** Animation delays of the equaliser row: i × 0.045 s with two decimals. */
export function equaliserDelays(count: number): string[] {
  return Array.from({ length: count }, (_, i) => `${(i * 0.045).toFixed(2)}s`);
}
