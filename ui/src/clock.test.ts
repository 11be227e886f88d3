import { expect, it } from 'vitest';
import { clockText } from './clock';

it.each([
  [0, '0:00'],
  [75.9, '1:15'],
  [3725, '1:02:05'],
  [-3, '0:00'],
  [59.999, '0:59'],
  [36000, '10:00:00'],
  [NaN, '0:00'],
])('clockText(%d) = %s', (s, text) => {
  expect(clockText(s)).toBe(text);
});
