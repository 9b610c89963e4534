// The scroller's decisions over fake frames, timers and measurements: what it
// shows, from where and for how long. The glide itself is the web view's
// (the page tests run it in Chromium).
import { beforeEach, describe, expect, test } from 'vitest';

import type { SubtitleUpdate } from './backend-client';
import { SubtitleView } from './subtitles';
import { SubtitleScroller, type ScrollerDependencies } from './subtitles-scroller';

const update = (id: string, translatedText = `translation ${id}`): SubtitleUpdate => ({
  id,
  originalText: `original ${id}`,
  translatedText,
  sourceLang: 'en',
  targetLang: 'ko',
  timestamp: 0,
  isFinal: true,
  tts: null,
});

// Frames, timers and styles the test steps by hand. Styles are read from a
// table per element; the translation's scroll height and the viewport's
// inner height are set on the elements.
function fakeDependencies() {
  let nextHandle = 1;
  const frames = new Map<number, () => void>();
  const timers = new Map<number, { callback: () => void; delayMs: number; setAt: number }>();
  const styles = new Map<Element, Record<string, string>>();
  let resizeCallback: (() => void) | undefined;
  let observing = false;
  let now = 0;
  const dependencies: ScrollerDependencies = {
    requestFrame: (callback) => {
      frames.set(nextHandle, callback);
      return nextHandle++;
    },
    cancelFrame: (handle) => frames.delete(handle),
    setTimer: (callback, delayMs) => {
      timers.set(nextHandle, { callback, delayMs, setAt: now });
      return nextHandle++;
    },
    clearTimer: (handle) => timers.delete(handle),
    observeResize: (_elements, callback) => {
      resizeCallback = callback;
      observing = true;
      return () => {
        observing = false;
      };
    },
    computedStyle: (element) => ({ getPropertyValue: (name) => styles.get(element)?.[name] ?? '' }),
  };
  return {
    dependencies,
    frames,
    timers,
    styles,
    get observing() {
      return observing;
    },
    resized: () => resizeCallback?.(),
    // Runs the frames requested so far.
    frame() {
      const due = Array.from(frames.values());
      frames.clear();
      for (const run of due) run();
    },
    // Moves the clock and fires the timers that fall due.
    advance(ms: number) {
      now += ms;
      for (const [handle, timer] of Array.from(timers)) {
        if (timer.setAt + timer.delayMs <= now) {
          timers.delete(handle);
          timer.callback();
        }
      }
    },
  };
}

let fake: ReturnType<typeof fakeDependencies>;
let content: HTMLElement;
let viewport: HTMLElement;
let view: SubtitleView;
let scroller: SubtitleScroller;

const lineOf = (id: string) => content.querySelector<HTMLElement>(`[data-subtitle-id="${id}"]`)!;
const textOf = (id: string) => lineOf(id).querySelector<HTMLElement>('.translated')!;
const shown = (id: string) => ({
  transform: textOf(id).style.getPropertyValue('transform'),
  duration: textOf(id).style.getPropertyValue('transition-duration'),
});
const maxHeightOf = (id: string) => lineOf(id).querySelector<HTMLElement>('.translated-wrap')!.style.maxHeight;

// The translation of `id` is this many pixels tall, and the text is on screen
// at `transform` (what the web view would compute during a glide).
function measure(id: string, scrollHeight: number, transform = 'none') {
  Object.defineProperty(textOf(id), 'scrollHeight', { configurable: true, value: scrollHeight });
  fake.styles.set(textOf(id), { 'line-height': '32.16px', transform });
}

// A panel of the default height (118 px less its border, 14 + 16 px of
// padding) whose translations show 64 px.
function panelGeometry(visibleHeight = '64px', clientHeight = 116) {
  Object.defineProperty(viewport, 'clientHeight', { configurable: true, value: clientHeight });
  fake.styles.set(viewport, { '--subtitle-visible-height': visibleHeight });
  fake.styles.set(content, { 'padding-top': '14px', 'padding-bottom': '16px' });
}

beforeEach(() => {
  fake = fakeDependencies();
  document.body.innerHTML = '<div id="viewport"><div id="content"></div></div>';
  viewport = document.getElementById('viewport')!;
  content = document.getElementById('content')!;
  scroller = new SubtitleScroller(content, viewport, fake.dependencies);
  view = new SubtitleView(content, viewport, scroller);
  panelGeometry();
});

describe('SubtitleScroller', () => {
  test('a line 100 px taller than it shows waits 300 ms at its beginning, then glides to its end in 2,273 ms', () => {
    view.render([update('a')]);
    measure('a', 64 + 100);
    fake.frame();
    expect(maxHeightOf('a')).toBe('64px');
    expect(shown('a')).toEqual({ transform: 'translateY(0px)', duration: '0ms' });
    expect(Array.from(fake.timers.values(), (t) => t.delayMs)).toEqual([300]);

    // Later updates, growth included, neither move it nor restart the wait.
    fake.advance(200);
    measure('a', 64 + 100);
    view.render([update('a')]);
    fake.frame();
    expect(shown('a')).toEqual({ transform: 'translateY(0px)', duration: '0ms' });
    expect(fake.timers.size).toBe(1);
    fake.advance(99);
    expect(shown('a').transform).toBe('translateY(0px)');

    fake.advance(1);
    expect(shown('a')).toEqual({ transform: 'translateY(-100px)', duration: '2273ms' });
    expect(fake.timers.size).toBe(0);
  });

  test.each([
    { over: 5, duration: '260ms' },
    { over: 44, duration: '1000ms' },
    { over: 220, duration: '5000ms' },
  ])('a line $over px too tall moves in $duration', ({ over, duration }) => {
    view.render([update('a')]);
    measure('a', 64 + over);
    fake.frame();
    fake.advance(300);
    expect(shown('a')).toEqual({ transform: `translateY(-${over}px)`, duration });
  });

  test('a line that fits shows at its beginning and starts no wait', () => {
    view.render([update('a')]);
    measure('a', 64);
    fake.frame();
    expect(shown('a')).toEqual({ transform: 'translateY(0px)', duration: '0ms' });
    expect(fake.timers.size).toBe(0);
  });

  // From where the text is on screen now, in each form the web view may
  // give it; with none, from the offset it was sent to.
  test.each([
    { transform: 'matrix(1, 0, 0, 1, 0, -40)', from: 40 },
    { transform: 'matrix3d(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -40, 0, 1)', from: 40 },
    { transform: 'translateY(-40px)', from: 40 },
    { transform: 'none', from: 100 },
    { transform: 'matrix(1, 0, 0, 1, 0, 25)', from: 0 },
  ])('growth while following glides straight to the new end, from $transform', ({ transform, from }) => {
    view.render([update('a')]);
    measure('a', 64 + 100);
    fake.frame();
    fake.advance(300);
    expect(shown('a').transform).toBe('translateY(-100px)');

    measure('a', 64 + 144, transform);
    view.render([update('a', 'longer')]);
    fake.frame();
    // No new wait: straight on at 44 px per second.
    expect(fake.timers.size).toBe(0);
    expect(shown('a')).toEqual({
      transform: 'translateY(-144px)',
      duration: `${Math.max(260, Math.round(((144 - from) / 44) * 1000))}ms`,
    });
  });

  test('a new newest line starts at its beginning; the older line keeps its offset and height', () => {
    view.render([update('a')]);
    measure('a', 64 + 100);
    fake.frame();
    fake.advance(300);
    expect(shown('a').transform).toBe('translateY(-100px)');

    view.render([update('a'), update('b')]);
    measure('b', 64 + 30);
    fake.frame();
    expect(shown('b')).toEqual({ transform: 'translateY(0px)', duration: '0ms' });
    expect(shown('a').transform).toBe('translateY(-100px)');
    expect(maxHeightOf('a')).toBe('64px');
    // The new line waits its own 300 ms.
    fake.advance(299);
    expect(shown('b').transform).toBe('translateY(0px)');
    fake.advance(1);
    expect(shown('b')).toEqual({ transform: 'translateY(-30px)', duration: '682ms' });
  });

  test('a wait that ends after a newer line came asks for an update instead of gliding', () => {
    view.render([update('a')]);
    measure('a', 64 + 100);
    fake.frame();
    // The newer line is in the content, its frame not yet run.
    view.render([update('a'), update('b')]);
    measure('b', 64 + 100);
    const waits = Array.from(fake.timers.values());
    fake.timers.clear();
    waits[0]!.callback();
    expect(shown('a').transform).toBe('translateY(0px)');
    expect(fake.frames.size).toBe(1);
    fake.frame();
    expect(shown('b')).toEqual({ transform: 'translateY(0px)', duration: '0ms' });
    expect(fake.timers.size).toBe(1);
  });

  test('a line that shrinks back to fit returns to its beginning and stops following', () => {
    view.render([update('a')]);
    measure('a', 64 + 100);
    fake.frame();
    fake.advance(300);
    measure('a', 60);
    fake.resized();
    fake.frame();
    expect(shown('a')).toEqual({ transform: 'translateY(0px)', duration: '0ms' });
    // Growing again waits again.
    measure('a', 64 + 10);
    fake.resized();
    fake.frame();
    expect(shown('a').transform).toBe('translateY(0px)');
    expect(fake.timers.size).toBe(1);
  });

  test('any number of schedules before a frame give one update', () => {
    view.render([update('a')]);
    scroller.schedule();
    fake.resized();
    view.render([update('a')]);
    expect(fake.frames.size).toBe(1);
  });

  // The line's visible height: the panel's wanted height within the room
  // the viewport leaves, never under one line.
  test.each([
    { name: 'the panel\'s wanted height', visible: '96.48px', client: 200, lineHeight: '32.16px', maxHeight: '', expected: '96.48px' },
    { name: 'the room left in a short viewport', visible: '96.48px', client: 90, lineHeight: '32.16px', maxHeight: '', expected: '60px' },
    { name: 'at least one line', visible: '96.48px', client: 40, lineHeight: '32.16px', maxHeight: '', expected: '32.16px' },
    { name: 'the wrap\'s own maximum when the panel gives none', visible: '', client: 200, lineHeight: '32.16px', maxHeight: '50px', expected: '50px' },
    { name: 'two lines when nothing gives a height', visible: '', client: 200, lineHeight: '30px', maxHeight: 'none', expected: '60px' },
    { name: 'a line of 32 px when the style gives none', visible: '', client: 200, lineHeight: 'normal', maxHeight: 'none', expected: '64px' },
  ])('visible height: $name', ({ visible, client, lineHeight, maxHeight, expected }) => {
    panelGeometry(visible, client);
    view.render([update('a')]);
    Object.defineProperty(textOf('a'), 'scrollHeight', { configurable: true, value: 300 });
    fake.styles.set(textOf('a'), { 'line-height': lineHeight });
    fake.styles.set(lineOf('a').querySelector('.translated-wrap')!, { 'max-height': maxHeight });
    fake.frame();
    expect(maxHeightOf('a')).toBe(expected);
    fake.advance(300);
    expect(shown('a').transform).toBe(`translateY(-${Math.ceil(300 - Number.parseFloat(expected))}px)`);
  });

  test('destroy puts every line back at its beginning and stops all work', () => {
    view.render([update('a')]);
    measure('a', 64 + 100);
    fake.frame();
    fake.advance(300);
    view.render([update('a'), update('b')]);
    measure('b', 64 + 100);
    fake.frame();
    scroller.schedule();
    expect(fake.timers.size).toBe(1);

    scroller.destroy();
    expect(shown('a')).toEqual({ transform: 'translateY(0px)', duration: '0ms' });
    expect(shown('b')).toEqual({ transform: 'translateY(0px)', duration: '0ms' });
    expect(fake.frames.size).toBe(0);
    expect(fake.timers.size).toBe(0);
    expect(fake.observing).toBe(false);
    scroller.schedule();
    expect(fake.frames.size).toBe(0);
  });

  test('no line: nothing to show, and a wait in progress is dropped', () => {
    view.render([update('a')]);
    measure('a', 64 + 100);
    fake.frame();
    view.render([]);
    fake.frame();
    expect(content.children).toHaveLength(0);
    expect(fake.timers.size).toBe(0);
  });
});
