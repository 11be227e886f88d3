// Path helpers for the paths the shell hands over (either separator).
import type { FileItem } from './records';

/** The extensions the intake accepts: audio first, then video. */
export const ACCEPTED_EXTENSIONS = [
  'm4a',
  'wav',
  'flac',
  'mp3',
  'aac',
  'aiff',
  'aif',
  'ogg',
  'opus',
  'm4b',
  'caf',
  'mp4',
  'mov',
  'm4v',
] as const;

const ACCEPTED = new Set<string>(ACCEPTED_EXTENSIONS);

function components(path: string): string[] {
  return path.split(/[/\\]/);
}

/** The last component of a path; the whole path when that component is empty. */
export function baseName(path: string): string {
  const last = components(path).pop() ?? '';
  return last === '' ? path : last;
}

/** The path without its last component, joined with "/". */
export function parentFolder(path: string): string {
  return components(path).slice(0, -1).join('/');
}

export function folderName(path: string): string {
  return baseName(parentFolder(path));
}

/** True when the text after the last "." is an accepted extension, in any case. */
export function isAcceptedFile(path: unknown): path is string {
  if (typeof path !== 'string') return false;
  const dot = path.lastIndexOf('.');
  return dot >= 0 && ACCEPTED.has(path.slice(dot + 1).toLowerCase());
}

export function fileItem(path: string): FileItem {
  return { path, name: baseName(path) };
}
