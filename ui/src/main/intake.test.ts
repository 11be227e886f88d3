import { describe, expect, it } from 'vitest';
import type { DoneItem, FileItem } from '../records';
import { fileItem } from '../paths';
import { addFiles, removeFile, startOver } from './intake';
import { initialState, type MainState } from './state';

const empty = { getItem: () => null, setItem: () => {} };

function state(patch: Partial<MainState> = {}): MainState {
  return { ...initialState(empty), ...patch };
}

function apply(s: MainState, change: Partial<MainState> | null): MainState {
  return change ? { ...s, ...change } : s;
}

const files = (...paths: string[]): FileItem[] => paths.map(fileItem);
const done = (path: string): DoneItem => ({ ...fileItem(path), output: path.replace('.wav', ' (enhanced).m4a') });
const paths = (list: FileItem[]) => list.map((f) => f.path);

describe('addFiles', () => {
  it('keeps accepted paths in order, once each, and names them', () => {
    const s = apply(state(), addFiles(state(), ['/a/one.WAV', '/a/notes.txt', '/a/two.mp4', '/a/one.WAV']));
    expect(s.fileList).toEqual([
      { path: '/a/one.WAV', name: 'one.WAV' },
      { path: '/a/two.mp4', name: 'two.mp4' },
    ]);
    expect(paths(apply(s, addFiles(s, ['/a/two.mp4', '/a/three.flac'])).fileList)).toEqual([
      '/a/one.WAV',
      '/a/two.mp4',
      '/a/three.flac',
    ]);
  });

  it('shows the not-audio message only when nothing at all is accepted', () => {
    expect(addFiles(state(), ['/Users/ann/Music', '/a/notes.txt'])).toEqual({
      errorMessage: expect.stringMatching(/^We can't read that file/),
    });
    expect(addFiles(state(), [])).toBeNull();
    const s = apply(state({ errorMessage: 'old' }), addFiles(state({ errorMessage: 'old' }), ['/a/x.txt', '/a/x.m4a']));
    expect(s.errorMessage).toBeNull();
    expect(paths(s.fileList)).toEqual(['/a/x.m4a']);
  });

  it('queues files during a run, skipping those in the run or already waiting', () => {
    const s = state({ running: true, fileList: files('/a/1.wav'), waitingFiles: files('/a/2.wav') });
    const change = addFiles(s, ['/a/1.wav', '/a/2.wav', '/a/3.wav']);
    expect(Object.keys(change!)).toEqual(['waitingFiles']);
    expect(paths(change!.waitingFiles!)).toEqual(['/a/2.wav', '/a/3.wav']);
  });

  it('starts a new list after a run in which every file finished', () => {
    const s = state({ fileList: files('/a/1.wav'), doneList: [done('/a/1.wav')], noteMessage: 'n' });
    const next = apply(s, addFiles(s, ['/a/2.wav']));
    expect(paths(next.fileList)).toEqual(['/a/2.wav']);
    expect(next.doneList).toEqual([]);
    expect(next.noteMessage).toBeNull();
  });

  it('takes carried-over files first, after a finished run', () => {
    const s = state({ fileList: files('/a/1.wav'), doneList: [done('/a/1.wav')], carryOver: files('/a/c.wav') });
    const next = apply(s, addFiles(s, ['/a/2.wav', '/a/c.wav']));
    expect(paths(next.fileList)).toEqual(['/a/c.wav', '/a/2.wav']);
    expect(next.carryOver).toEqual([]);
  });

  it('extends the list after a run with a failure', () => {
    const s = state({
      fileList: files('/a/1.wav', '/a/2.wav'),
      doneList: [done('/a/1.wav')],
      failedList: [{ ...fileItem('/a/2.wav'), code: 'err.saveFailed', dir: '/a' }],
    });
    const next = apply(s, addFiles(s, ['/a/3.wav']));
    expect(paths(next.fileList)).toEqual(['/a/1.wav', '/a/2.wav', '/a/3.wav']);
    expect(next.doneList).toHaveLength(1);
    expect(next.failedList).toHaveLength(1);
  });
});

describe('removeFile and startOver', () => {
  it('removes a path from every list and clears the error', () => {
    const s = state({
      fileList: files('/a/1.wav', '/a/2.wav'),
      doneList: [done('/a/1.wav')],
      failedList: [{ ...fileItem('/a/2.wav'), code: 'err.saveFailed', dir: '/a' }],
      errorMessage: 'x',
    });
    const next = apply(s, removeFile(s, '/a/2.wav'));
    expect(paths(next.fileList)).toEqual(['/a/1.wav']);
    expect(next.failedList).toEqual([]);
    expect(next.errorMessage).toBeNull();
  });

  it('does nothing during a run', () => {
    expect(removeFile(state({ running: true, fileList: files('/a/1.wav') }), '/a/1.wav')).toBeNull();
  });

  it('brings carried-over files in when the last file goes', () => {
    const s = state({ fileList: files('/a/1.wav'), doneList: [done('/a/1.wav')], carryOver: files('/a/c.wav') });
    const next = apply(s, removeFile(s, '/a/1.wav'));
    expect(paths(next.fileList)).toEqual(['/a/c.wav']);
    expect(next.carryOver).toEqual([]);
    expect(next.doneList).toEqual([]);
  });

  it('startOver takes the carried-over files and clears the results', () => {
    const s = state({
      fileList: files('/a/1.wav'),
      doneList: [done('/a/1.wav')],
      carryOver: files('/a/c.wav'),
      noteMessage: 'n',
      fileProgress: { pct: 1, stage: 'done', path: '/a/1.wav', pos: 0 },
    });
    const next = apply(s, startOver(s));
    expect(paths(next.fileList)).toEqual(['/a/c.wav']);
    expect([next.carryOver, next.doneList, next.failedList]).toEqual([[], [], []]);
    expect([next.noteMessage, next.fileProgress, next.errorMessage]).toEqual([null, null, null]);
  });
});
