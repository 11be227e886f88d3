import { textFor } from '../text/text';
import { EqualiserBars } from '../waves/EqualiserBars';

/** Shown on the first start while the engine is being prepared. */
export function PreparingPanel() {
  return (
    <section className="prep-panel" aria-live="polite">
      <EqualiserBars />
      <h2>{textFor('prep.title')}</h2>
      <p>
        {textFor('prep.subA')}
        <b>{textFor('prep.bold')}</b>
        {textFor('prep.subB')}
      </p>
    </section>
  );
}
