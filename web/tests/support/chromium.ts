// Debian's Chromium driven by playwright-core: never a downloaded browser.
import { afterAll, beforeAll, onTestFinished } from 'vitest';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';

import type { StubCall } from './bridge-stub.js';
import { bridgeLogProblems } from './page-uses.js';
import { trapPage, type PageTrap } from './trap.js';

export const CHROMIUM = process.env['SORVANEL_CHROMIUM'] ?? '/usr/bin/chromium';

// playwright-core gives every launch a fresh temporary profile of its own
// (--user-data-dir); these switches keep the browser off the network and
// make it run as root in CI.
const BASE_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-default-apps',
  '--disable-extensions',
];

export async function launchChromium(extraArgs: string[] = []): Promise<Browser> {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [...BASE_ARGS, ...extraArgs],
  });
}

// One browser for the tests of a file: `const browser = useChromium();` at
// the top of a describe block, then `browser()` inside the tests.
export function useChromium(extraArgs: string[] = []): () => Browser {
  let browser: Browser | undefined;
  beforeAll(async () => {
    browser = await launchChromium(extraArgs);
  });
  afterAll(async () => {
    await browser?.close();
  });
  return () => {
    if (!browser) throw new Error('Chromium is not running');
    return browser;
  };
}

export interface OpenPageOptions {
  // Scripts run in every document before the page's own, in order (the page
  // bridge stub goes here).
  initScripts?: string[];
  viewport?: { width: number; height: number };
  // Device pixels per CSS pixel (1 unless given); 2 gives sharper pictures.
  deviceScaleFactor?: number;
  // Leave the page's problems to the test instead of failing it at the end.
  uncheckedTrap?: boolean;
  // Runs once the page exists, before it loads (a fake clock goes here).
  beforeLoad?: (page: Page) => Promise<void>;
  // The system's reduced-motion setting, on from the start.
  reducedMotion?: boolean;
}

export interface OpenedPage {
  context: BrowserContext;
  page: Page;
  trap: PageTrap;
}

// The calls a page's bridge stub saw, or null on a page without one.
async function stubCalls(page: Page): Promise<{ label: string; calls: StubCall[] } | null> {
  return page.evaluate(() => {
    const stub = (window as unknown as { __bridgeStub?: { label: string; calls: StubCall[] } }).__bridgeStub;
    return stub ? { label: stub.label, calls: stub.calls } : null;
  });
}

// A page in a fresh context with the trap set, loaded from `url` and closed
// when the test finishes. The trap is checked then too, and so is the bridge
// stub's log: no refusal but the overlay's and audio page's diagnostics, and
// nothing outside the page's table of uses.
export async function openPage(browser: Browser, url: string, options: OpenPageOptions = {}): Promise<OpenedPage> {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 960, height: 540 },
    deviceScaleFactor: options.deviceScaleFactor ?? 1,
    // Dates and numbers read the same on every machine.
    locale: 'en-US',
    timezoneId: 'UTC',
    reducedMotion: options.reducedMotion ? 'reduce' : 'no-preference',
  });
  const page = await context.newPage();
  const trap = await trapPage(page);
  for (const script of options.initScripts ?? []) await page.addInitScript({ content: script });
  // Finish hooks run last-registered first: the trap, the bridge log, then
  // the close.
  onTestFinished(async () => {
    await context.close();
  });
  onTestFinished(async () => {
    if (page.isClosed()) return;
    const log = await stubCalls(page).catch(() => null);
    const problems = log ? bridgeLogProblems(log.label, log.calls) : [];
    if (problems.length > 0) throw new Error(`bridge log:\n${problems.join('\n')}`);
  });
  if (!options.uncheckedTrap) {
    onTestFinished(() => trap.check());
  }
  await options.beforeLoad?.(page);
  await page.goto(url, { waitUntil: 'load' });
  return { context, page, trap };
}
