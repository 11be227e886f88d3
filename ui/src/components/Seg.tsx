/** A row of pill buttons of which one is chosen (pressed). */
export function Seg<T extends string | number>(props: {
  values: T[];
  chosen: T;
  label: (v: T) => string;
  disabled?: boolean;
  /** Tooltip of every button. */
  title?: string;
  onChoose: (v: T) => void;
}) {
  return (
    <div className="seg">
      {props.values.map((v) => (
        <button
          key={v}
          type="button"
          className={v === props.chosen ? 'on' : undefined}
          aria-pressed={v === props.chosen}
          disabled={props.disabled}
          title={props.title}
          onClick={() => props.onChoose(v)}
        >
          {props.label(v)}
        </button>
      ))}
    </div>
  );
}
