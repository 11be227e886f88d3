import { textFor } from '../text/text';

/** The "×" that takes one recording off the list. */
export function RemoveButton({ name, onRemove }: { name: string; onRemove: () => void }) {
  const label = textFor('act.remove', { name });
  return (
    <button type="button" className="remove" aria-label={label} title={label} onClick={onRemove}>
      ×
    </button>
  );
}
