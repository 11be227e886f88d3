import { describe, expect, it } from 'vitest';
import { baseName, folderName, isAcceptedFile, parentFolder } from './paths';

describe('path helpers', () => {
  it.each([
    ['/Users/ann/Music/take.wav', 'take.wav', '/Users/ann/Music', 'Music'],
    ['C:\\rec\\a b.MP3', 'a b.MP3', 'C:/rec', 'rec'],
    ['/home/ann/Export/', '/home/ann/Export/', '/home/ann/Export', 'Export'],
    ['take.wav', 'take.wav', '', ''],
  ])('%s', (path, base, parent, folder) => {
    expect(baseName(path)).toBe(base);
    expect(parentFolder(path)).toBe(parent);
    expect(folderName(path)).toBe(folder);
  });

  it('accepts the fourteen extensions in any letter case, by the last dot only', () => {
    for (const ok of ['a.m4a', 'a.WAV', 'x.y.Flac', '/p/q.opus', 'v.MOV', 'v.m4v', 'a.aif', '/dir.wav/b.caf'])
      expect(isAcceptedFile(ok), ok).toBe(true);
    for (const no of ['notes.txt', '/Users/ann/Music', 'wav', 'a.wav.txt', '/dir.wav/b', 'a.', 'a.webm', 42, null])
      expect(isAcceptedFile(no), String(no)).toBe(false);
  });
});
