/**
 * Readies a canvas for drawing in CSS pixels: its backing store follows its
 * CSS size times the device pixel ratio (resized only when that changed), the
 * drawing is scaled by that ratio, and the canvas starts cleared. A side of
 * zero counts as 1. Null when the canvas has no 2D context.
 */
export function prepareCanvas(
  canvas: HTMLCanvasElement,
): { g: CanvasRenderingContext2D; width: number; height: number } | null {
  const width = canvas.clientWidth || 1;
  const height = canvas.clientHeight || 1;
  const ratio = window.devicePixelRatio || 1;
  const w = Math.round(width * ratio);
  const h = Math.round(height * ratio);
  if (canvas.width !== w) canvas.width = w;
  if (canvas.height !== h) canvas.height = h;
  const g = canvas.getContext('2d');
  if (!g) return null;
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, width, height);
  return { g, width, height };
}
