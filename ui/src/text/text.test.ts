import { afterEach, describe, expect, it } from 'vitest';
import { EN } from './en';
import { SV } from './sv';
import { errorText, languageFrom, setLanguage, textFor } from './text';

const placeholders = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe('text tables', () => {
  it('have the same 149 keys in the same order and the same placeholders', () => {
    expect(Object.keys(EN)).toHaveLength(149);
    expect(Object.keys(SV)).toEqual(Object.keys(EN));
    for (const key of Object.keys(EN) as (keyof typeof EN)[]) {
      expect(placeholders(SV[key]), key).toEqual(placeholders(EN[key]));
    }
  });

  it('use only the known placeholder names and no markup', () => {
    const allowed = new Set(['n', 'of', 'name', 'dir', 'msg', 'h', 'm', 's']);
    for (const text of [...Object.values(EN), ...Object.values(SV)]) {
      for (const p of placeholders(text)) expect(allowed.has(p), text).toBe(true);
      expect(text).not.toMatch(/<\/?[a-z]/i);
    }
  });

  it('speak of this computer, the file manager and folders, in both languages', () => {
    const platform: [keyof typeof EN, string, string][] = [
      ['onboarding.local.title', 'Audio stays on this computer', 'Ljudet stannar på din dator'],
      ['prep.title', 'Preparing Tessmaril for your computer', 'Förbereder Tessmaril för din dator'],
      [
        'prep.subB',
        ' — and can take a few minutes while the audio engine is optimized for your computer. Everything stays on this computer. After that the app opens in seconds.',
        ' — och kan ta några minuter medan ljudmotorn anpassas för din dator. Allt stannar på datorn. Sen startar appen på några sekunder.',
      ],
      ['act.reveal', 'Show in file manager', 'Visa i filhanteraren'],
      [
        'err.dropNoFile',
        "That wasn't a file. Save the recording from the other program to a folder first, then drag it in from there.",
        'Det där var ingen fil. Spara först inspelningen från det andra programmet i en mapp och dra sedan hit den därifrån.',
      ],
    ];
    for (const [key, en, sv] of platform) {
      expect(EN[key], key).toBe(en);
      expect(SV[key], key).toBe(sv);
    }
    for (const text of [...Object.values(EN), ...Object.values(SV)]) {
      expect(text).not.toMatch(/\bMac\b|macOS|Finder|Voice Memos|Röstmemon/);
    }
  });

  it('keep their typographic characters', () => {
    expect(EN['lvl.gainDown']).toBe('Volume \u2212{n} dB');
    expect(SV['lvl.noiseDown']).toBe('Bakgrundsljud \u2212{n} dB');
    expect(EN['prog.almost']).toBe('almost done\u2026');
    expect(EN['trim.pause']).toBe('\u275a\u275a Pause');
    // The three parts of the preparing line read as one sentence.
    const joined = EN['prep.subA'] + EN['prep.bold'] + EN['prep.subB'];
    expect(joined).toMatch(/^This runs only the first time — and can/);
    expect(SV['prep.subA'] + SV['prep.bold'] + SV['prep.subB']).toMatch(/^Det här görs bara första gången — och/);
  });
});

describe('languageFrom', () => {
  it.each([
    ['sv-SE', 'sv'],
    ['SV', 'sv'],
    [' sv', 'sv'],
    ['sv_FI', 'sv'],
    ['svenska', 'sv'],
    ['se', 'en'],
    ['', 'en'],
    ['en-US', 'en'],
    ['nb', 'en'],
    [null, 'en'],
    [undefined, 'en'],
  ])('%j gives %s', (tag, lang) => {
    expect(languageFrom(tag)).toBe(lang);
  });
});

describe('textFor and errorText', () => {
  afterEach(() => setLanguage('en'));

  it('fills placeholders in both languages and leaves missing ones visible', () => {
    expect(textFor('done.partTitle', { n: 2, of: 5 })).toBe('2 of 5 files done');
    setLanguage('sv');
    expect(textFor('done.partTitle', { n: 2, of: 5 })).toBe('2 av 5 filer klara');
    expect(textFor('done.partTitle', { n: 2 })).toBe('2 av {of} filer klara');
    expect(textFor('remain.s', { s: 0.5 })).toBe('≈ 0.5 s kvar');
  });

  it('replaces literally, every occurrence, without pattern syntax', () => {
    expect(textFor('err.inFile', { name: 'a$&b.wav', msg: '{name}' })).toBe('a$&b.wav: {name}');
    expect(textFor('{x} and {x}', { x: 1 })).toBe('1 and 1');
  });

  it('falls back to English, then to the key itself', () => {
    setLanguage('sv');
    expect(textFor('done.title')).toBe('Klart');
    expect(textFor('no.such.key')).toBe('no.such.key');
  });

  it('shows unknown codes as the generic message', () => {
    expect(errorText('err.saveFailed')).toBe('Could not save the file.');
    expect(errorText('err.nope')).toBe('Something went wrong.');
    expect(errorText('')).toBe('Something went wrong.');
    expect(errorText('invalid args `path` for command `waveform_data`')).toBe('Something went wrong.');
    expect(errorText('err.tooLong')).toBe(
      "The recording is too long for this computer's memory. Split it into shorter parts, or close other programs and try again.",
    );
    setLanguage('sv');
    expect(errorText('err.cancelled')).toBe('Avbruten.');
    expect(errorText('err.tooLong')).toBe(
      'Inspelningen är för lång för datorns minne. Dela upp den i kortare delar, eller stäng andra program och försök igen.',
    );
    expect(errorText(undefined)).toBe('Något gick fel.');
  });
});
