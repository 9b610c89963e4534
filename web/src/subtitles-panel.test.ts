// The panel layout's clamp and its stored form.
import { describe, expect, test } from 'vitest';

import {
  PANEL_STORAGE_KEY,
  clampPanelLayout,
  loadPanelLayout,
  savePanelLayout,
  type SubtitlePanelLayout,
} from './subtitles-panel';

const LARGE = { width: 1440, height: 900 };
const DEFAULT_LARGE: SubtitlePanelLayout = {
  fontSize: 24,
  visibleLines: 2,
  width: 920,
  height: 118,
  x: 260,
  y: 662,
  layout: 'translation',
};

function storageHolding(text: string | null) {
  const writes: [string, string][] = [];
  return {
    writes,
    getItem: (key: string) => (key === PANEL_STORAGE_KEY ? text : null),
    setItem: (key: string, value: string) => {
      writes.push([key, value]);
    },
  };
}

describe('clampPanelLayout', () => {
  test('nothing given: the defaults, placed above the bottom and centred', () => {
    expect(clampPanelLayout({}, LARGE)).toEqual(DEFAULT_LARGE);
    // The translation's visible height is the font's line height times the
    // lines, unrounded.
    expect(24 * 1.34 * 2).toBeCloseTo(64.32, 10);
  });

  test('a viewport narrower than the smallest panel: the panel keeps its least size at the top left', () => {
    expect(clampPanelLayout({}, { width: 300, height: 200 })).toEqual({
      ...DEFAULT_LARGE,
      width: 320,
      height: 95,
      x: 12,
      y: 12,
    });
  });

  test.each([
    { given: { fontSize: 22 }, expected: { fontSize: 20 } },
    { given: { fontSize: 26 }, expected: { fontSize: 24 } },
    { given: { fontSize: 30 }, expected: { fontSize: 28 } },
    { given: { fontSize: 100 }, expected: { fontSize: 32 } },
    { given: { fontSize: -5 }, expected: { fontSize: 20 } },
    { given: { visibleLines: 0 }, expected: { visibleLines: 1 } },
    { given: { visibleLines: 2.5 }, expected: { visibleLines: 3 } },
    { given: { visibleLines: 2.49 }, expected: { visibleLines: 2 } },
    { given: { visibleLines: 7 }, expected: { visibleLines: 4 } },
    { given: { layout: 'original' }, expected: { layout: 'translation' } },
    { given: { layout: 'Original-Translation' }, expected: { layout: 'translation' } },
    { given: { layout: 'original-translation' }, expected: { layout: 'original-translation' } },
  ])('the look $given becomes $expected', ({ given, expected }) => {
    expect(clampPanelLayout(given, LARGE)).toMatchObject(expected);
  });

  test.each([
    // Size first: a panel as large as the whole screen is cut to the width
    // less 24 px and 45 % of the height, then placed with that size.
    { given: { width: 5000, height: 5000, x: 0, y: 0 }, expected: { width: 1416, height: 405, x: 12, y: 12 } },
    { given: { width: 100, height: 10 }, expected: { width: 320, height: 95 } },
    // Four lines of 32 px need 202 px, above the default height.
    { given: { fontSize: 32, visibleLines: 4 }, expected: { height: 202 } },
    // Pulled back 12 px from the left, top and right edges, 48 px from the bottom.
    { given: { x: -400, y: -50 }, expected: { x: 12, y: 12 } },
    { given: { x: 5000, y: 5000 }, expected: { x: 1440 - 920 - 12, y: 900 - 118 - 48 } },
    // Positions may carry fractions.
    { given: { x: 100.5, y: 200.25 }, expected: { x: 100.5, y: 200.25 } },
    // The default position follows the final width.
    { given: { width: 400 }, expected: { width: 400, x: 520 } },
  ])('the geometry $given becomes $expected', ({ given, expected }) => {
    expect(clampPanelLayout(given, LARGE)).toMatchObject(expected);
  });

  test('a record from a 4K screen is pulled into a small one, size first', () => {
    const stored = { fontSize: 28, visibleLines: 3, width: 1800, height: 600, x: 2000, y: 1500, layout: 'translation' };
    expect(clampPanelLayout(stored, { width: 1280, height: 720 })).toEqual({
      fontSize: 28,
      visibleLines: 3,
      width: 1256,
      height: 324,
      x: 12,
      y: 720 - 324 - 48,
      layout: 'translation',
    });
  });
});

describe('loadPanelLayout and savePanelLayout', () => {
  test('what is saved is loaded back unchanged, as one object in the order of the record', () => {
    const storage = storageHolding(null);
    const layout: SubtitlePanelLayout = {
      fontSize: 28,
      visibleLines: 3,
      width: 700,
      height: 200,
      x: 33.5,
      y: 400,
      layout: 'original-translation',
    };
    savePanelLayout(storage, layout);
    expect(storage.writes).toEqual([
      [
        PANEL_STORAGE_KEY,
        '{"fontSize":28,"visibleLines":3,"width":700,"height":200,"x":33.5,"y":400,"layout":"original-translation"}',
      ],
    ]);
    expect(loadPanelLayout(storageHolding(storage.writes[0]![1]), LARGE)).toEqual(layout);
  });

  // Whatever cannot be used takes its default; the rest of the record stands.
  test.each([
    { name: 'nothing stored', stored: null, expected: DEFAULT_LARGE },
    { name: 'a JSON text', stored: '"abc"', expected: DEFAULT_LARGE },
    { name: 'no JSON at all', stored: 'abc', expected: DEFAULT_LARGE },
    { name: 'an empty object', stored: '{}', expected: DEFAULT_LARGE },
    { name: 'true', stored: 'true', expected: DEFAULT_LARGE },
    { name: 'null', stored: 'null', expected: DEFAULT_LARGE },
    { name: 'broken JSON', stored: '{"fontSize": 28,', expected: DEFAULT_LARGE },
    { name: 'an array', stored: '[28, 3, 700, 200, 10, 10, "translation"]', expected: DEFAULT_LARGE },
    {
      name: 'one member a text',
      stored: '{"fontSize":28,"visibleLines":3,"width":"700","height":200,"x":40,"y":300,"layout":"translation"}',
      // The default width, and the stored position kept for it.
      expected: { fontSize: 28, visibleLines: 3, width: 920, height: 200, x: 40, y: 300, layout: 'translation' },
    },
    {
      name: 'members that are objects, booleans and null',
      stored: '{"fontSize":{},"visibleLines":true,"width":700,"height":null,"x":[1],"y":"5","layout":7}',
      expected: { ...DEFAULT_LARGE, width: 700, x: 370 },
    },
    {
      name: 'infinite numbers',
      stored: '{"fontSize":1e999,"visibleLines":1e999,"width":1e999,"height":1e999,"x":1e999,"y":-1e999}',
      expected: { fontSize: 32, visibleLines: 4, width: 1416, height: 405, x: 12, y: 12, layout: 'translation' },
    },
  ])('$name: the defaults for what is bad', ({ stored, expected }) => {
    const layout = loadPanelLayout(storageHolding(stored), LARGE);
    expect(layout).toEqual(expected);
    for (const value of Object.values(layout)) {
      if (typeof value === 'number') expect(Number.isFinite(value)).toBe(true);
    }
  });

  test('a storage that cannot be read gives the defaults', () => {
    const refusing = {
      getItem: () => {
        throw new DOMException('The operation is insecure.', 'SecurityError');
      },
      setItem: () => {},
    };
    expect(loadPanelLayout(refusing, LARGE)).toEqual(DEFAULT_LARGE);
  });

  test('a refused write reaches the caller', () => {
    const full = {
      getItem: () => null,
      setItem: () => {
        throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
      },
    };
    expect(() => savePanelLayout(full, DEFAULT_LARGE)).toThrow(/quota/);
  });
});
