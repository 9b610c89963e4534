// Shared by the overlay page tests: the built overlay page over the bridge
// stub, with its web storage recorded (and refused when asked), a fake clock
// when asked, and readers of what the user sees.
import type { Browser, Page } from 'playwright-core';

import type { OverlayState, SubtitleUpdate } from '../../src/backend-client';
import { bridgeStubScript, pageStub, type Answer, type PageStub } from './bridge-stub.js';
import { openPage } from './chromium.js';
import type { FolderServer } from './server.js';

export const KEY = 'sorvanel.subtitlePanel.v1';
export const T0 = Date.parse('2025-03-01T09:00:00Z');
export const LARGE = { width: 1440, height: 900 };
export const FREE: OverlayState = { clickThrough: false, statusUiVisible: true };
export const LOCKED: OverlayState = { clickThrough: true, statusUiVisible: true };

export const subtitle = (id: string, translatedText: string, isFinal = true, originalText = ''): SubtitleUpdate => ({
  id,
  originalText,
  translatedText,
  sourceLang: 'es',
  targetLang: 'en',
  timestamp: 0,
  isFinal,
  tts: null,
});

// Records every write to web storage (window.__storageWrites) and, when
// asked, refuses them as a full storage does; `stored` is in place at load.
function storageScript(stored: string | undefined, refusing: boolean): string {
  return `(() => {
    const writes = [];
    Object.defineProperty(window, '__storageWrites', { value: writes });
    const setItem = Storage.prototype.setItem;
    const stored = ${stored === undefined ? 'null' : JSON.stringify(stored)};
    if (stored !== null) setItem.call(window.localStorage, ${JSON.stringify(KEY)}, stored);
    Storage.prototype.setItem = function (key, value) {
      writes.push({ key, value: String(value) });
      if (${refusing}) {
        throw new DOMException("Setting the value of '" + key + "' exceeded the quota.", 'QuotaExceededError');
      }
      return setItem.call(this, key, value);
    };
  })();`;
}

export interface OverlayOptions {
  viewport?: { width: number; height: number };
  // The answer to get_overlay_state ('hold' keeps it for the test).
  state?: OverlayState | 'hold' | { error: unknown };
  stored?: string;
  refusingStorage?: boolean;
  clock?: boolean;
  deviceScaleFactor?: number;
  uncheckedTrap?: boolean;
  reducedMotion?: boolean;
  // Further scripts run before the page's own, after the stub's.
  initScripts?: string[];
}

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface PanelView extends Box {
  classes: string[];
  fontSize: string;
  visibleHeight: string;
}

// What the user sees of the overlay.
export function overlayOf(page: Page) {
  return {
    lines: () =>
      page.evaluate(() =>
        Array.from(document.querySelectorAll('#subtitle-content > *'), (line) => ({
          id: line.getAttribute('data-subtitle-id'),
          original: line.querySelector('.original')?.textContent,
          translated: line.querySelector('.translated')?.textContent,
        })),
      ),
    ids: () =>
      page.evaluate(() =>
        Array.from(document.querySelectorAll('#subtitle-content > *'), (line) => line.getAttribute('data-subtitle-id')),
      ),
    panel: () =>
      page.evaluate((): PanelView => {
        const panel = document.getElementById('subtitle-history')!;
        const box = panel.getBoundingClientRect();
        return {
          x: box.x,
          y: box.y,
          width: box.width,
          height: box.height,
          classes: Array.from(panel.classList).sort(),
          fontSize: panel.style.getPropertyValue('--subtitle-font-size'),
          visibleHeight: panel.style.getPropertyValue('--subtitle-visible-height'),
        };
      }),
    indicatorShown: () =>
      page.evaluate(() => getComputedStyle(document.getElementById('click-through-indicator')!).display !== 'none'),
    writes: () =>
      page.evaluate(() => (window as unknown as { __storageWrites: { key: string; value: string }[] }).__storageWrites),
    stored: () => page.evaluate((key) => window.localStorage.getItem(key), KEY),
  };
}

export async function waitForMount(stub: PageStub): Promise<void> {
  await stub.waitForCalls(
    (calls) => calls.find((c) => c.kind === 'listen' && c.event === 'preferences://subtitle'),
    'the overlay mount',
  );
}

export async function openOverlay(browser: Browser, server: FolderServer, options: OverlayOptions = {}) {
  const state = options.state ?? FREE;
  const answer: Answer | 'hold' = state === 'hold' || 'error' in state ? state : { value: state };
  const opened = await openPage(browser, server.url('/index.html'), {
    viewport: options.viewport ?? LARGE,
    deviceScaleFactor: options.deviceScaleFactor ?? 1,
    uncheckedTrap: options.uncheckedTrap ?? false,
    reducedMotion: options.reducedMotion ?? false,
    initScripts: [
      bridgeStubScript('overlay'),
      `window.__bridgeStub.reply('get_overlay_state', ${JSON.stringify(answer)});`,
      storageScript(options.stored, options.refusingStorage ?? false),
      ...(options.initScripts ?? []),
    ],
    ...(options.clock ? { beforeLoad: (page: Page) => page.clock.install({ time: T0 }) } : {}),
  });
  const stub = pageStub(opened.page);
  if (answer !== 'hold' && !('error' in answer)) await waitForMount(stub);
  return { ...opened, stub, overlay: overlayOf(opened.page) };
}

// A real drag with the mouse: press at `from`, move in steps to `to`, and
// release unless told not to.
export async function drag(
  page: Page,
  from: { x: number; y: number },
  to: { x: number; y: number },
  options: { button?: 'left' | 'right'; release?: boolean } = {},
) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down({ button: options.button ?? 'left' });
  await page.mouse.move(to.x, to.y, { steps: 6 });
  if (options.release ?? true) await page.mouse.up({ button: options.button ?? 'left' });
}
export const centreOf = (p: Box) => ({ x: p.x + p.width / 2, y: p.y + p.height / 2 });
export const handleOf = (p: Box) => ({ x: p.x + p.width - 12, y: p.y + p.height - 12 });
export const geometry = (p: PanelView) => ({ x: p.x, y: p.y, width: p.width, height: p.height });

