// Reading time texts by rule: every RFC 3339 form the native side accepts
// gives its instant, whatever the web view's Date would make of it; texts of
// that shape that name no real time are no date.
import { describe, expect, test } from 'vitest';

import { parseTime } from './date-time';

const AT = Date.UTC(2026, 2, 1, 9, 0, 0);

describe('parseTime', () => {
  test.each([
    ['2026-03-01T09:00:00Z', AT],
    ['2026-03-01t09:00:00z', AT],
    ['2026-03-01T09:00:00.5Z', AT + 500],
    ['2026-03-01T09:00:00.123456789Z', AT + 123.456789],
    ['2026-03-01T09:00:00.1234567891234Z', AT + 123.4567891234],
    ['2026-03-01T10:30:00+01:30', AT],
    ['2026-03-01T04:00:00-05:00', AT],
    ['2026-03-01T09:00:00+00:00', AT],
    ['2026-03-01T09:00:00-00:00', AT],
    ['2024-02-29T00:00:00Z', Date.UTC(2024, 1, 29)],
    ['9999-12-31T23:59:59Z', Date.UTC(9999, 11, 31, 23, 59, 59)],
  ])('%s', (text, expected) => {
    expect(parseTime(text)).toBeCloseTo(expected, 6);
  });

  test('a year below 100 stays itself', () => {
    expect(new Date(parseTime('0099-06-01T00:00:00Z')).toISOString()).toBe('0099-06-01T00:00:00.000Z');
  });

  test.each([
    '2026-02-29T09:00:00Z',
    '2026-13-01T09:00:00Z',
    '2026-03-01T24:00:00Z',
    '2026-03-01T09:60:00Z',
    '2026-03-01T09:00:60Z',
    '2026-03-01T09:00:00+24:00',
    '2026-03-01T09:00:00+01:60',
  ])('%s names no real time', (text) => {
    expect(parseTime(text)).toBeNaN();
  });

  test('other texts are read as the web view reads dates', () => {
    expect(parseTime('not a date')).toBeNaN();
    expect(parseTime('2026-03-01')).toBe(Date.parse('2026-03-01'));
  });
});
