// Text lookup over the two tables and the rule that turns an error code into
// a message. The current language lives here, at module level, one per page:
// changing it re-renders nothing, so it is settled before the first render.
import { EN, type TextKey } from './en';
import { SV } from './sv';

export type Language = 'en' | 'sv';
export type TextParams = Record<string, string | number>;

const TABLES: Record<Language, Record<string, string>> = { en: EN, sv: SV };

let current: Language = 'en';

/** "sv" when the trimmed, lower-cased tag begins with "sv"; "en" otherwise. */
export function languageFrom(tag: string | null | undefined): Language {
  return typeof tag === 'string' && tag.trim().toLowerCase().startsWith('sv') ? 'sv' : 'en';
}

/** Selects the language of a tag and marks the document with it. */
export function setLanguage(tag: string | null | undefined): void {
  current = languageFrom(tag);
  if (typeof document !== 'undefined') document.documentElement.lang = current;
}

export function currentLanguage(): Language {
  return current;
}

function hasKey(table: Record<string, string>, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(table, key);
}

/**
 * The text of `key` in the current language, else in English, else the key
 * itself. Each parameter replaces every `{name}` literally, in the order given;
 * placeholders without a parameter stay as written.
 */
export function textFor(key: TextKey | (string & {}), params?: TextParams): string {
  const table = TABLES[current];
  let text = hasKey(table, key) ? table[key] : hasKey(EN, key) ? EN[key as TextKey] : key;
  if (params) {
    for (const [name, value] of Object.entries(params)) {
      text = text.split(`{${name}}`).join(String(value));
    }
  }
  return text;
}

/** True when the English table (the reference) has a text for the code. */
export function isKnownCode(code: string): boolean {
  return hasKey(EN, code);
}

/** The message for a failure value: its own text when known, else "err.generic". */
export function errorText(failure: unknown): string {
  const code = String(failure);
  return isKnownCode(code) ? textFor(code) : textFor('err.generic');
}
