import type { Analysis, Listen, Stop } from '../records';
import type { AnalysisStatus } from '../main/state';

export interface StrengthPickerProps {
  status: AnalysisStatus;
  /** Present when the status is "ready". */
  analysis: Analysis | null;
  listenSet: Listen | null;
  /** A fixed stop, or null for Auto. */
  chosenLevel: Stop | null;
  onChoose: (level: Stop | null) => void;
  /** A run is in progress. */
  disabled: boolean;
  footnote: string | null;
}

/**
 * The verdict, the scale of strength stops and the before/after player go
 * here. Until they are built the section carries only its footnote; the
 * chosen level still comes from the stored setting and drives every run.
 */
export function StrengthPicker({ footnote }: StrengthPickerProps) {
  return (
    <div className="sp">
      {footnote && (
        <p className="sp-foot" title={footnote}>
          {footnote}
        </p>
      )}
    </div>
  );
}
