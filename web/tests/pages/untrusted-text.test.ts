// Every path by which outside text reaches the screen, fed markup: the text
// must show as the characters it is, and no element may come of it. Outside
// text is whatever the native side passes on from people and services:
// subtitles, error messages, application names, pairing codes, dates.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';

import type { PageStub } from '../support/bridge-stub.js';
import {
  CAPABILITIES,
  ENTITLEMENT,
  EXPANDED,
  SIGNED_IN,
  SIGNED_OUT,
  openControls,
  type ControlsOptions,
} from '../support/controls-page.js';
import { distDir, serveFolder, useChromium, type FolderServer } from '../support/index.js';
import { LOCKED, openOverlay, subtitle } from '../support/overlay.js';

// An image whose error handler would run script, and bold text. The policy
// would also refuse the handler (and the trap would report that).
const MARKUP = '<img src=x onerror="window.__ran=true"> and <b>bold</b>';

const appError = (message: string) => ({
  code: 'test_failure',
  source: 'test',
  message,
  recoverable: true,
  suggestedAction: null,
});

// Watches the whole document from before the page's own script for elements
// made from the text.
const WATCH = `(() => {
  const made = [];
  Object.defineProperty(window, '__made', { value: made });
  new MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.addedNodes) {
        if (node.nodeType !== 1) continue;
        for (const element of [node, ...node.querySelectorAll('*')]) {
          if (/^(IMG|B)$/.test(element.tagName)) made.push(element.tagName);
        }
      }
    }
  }).observe(document, { childList: true, subtree: true });
})();`;

interface Shown {
  // The element's text (or the attribute's value) as the test expects it.
  selector: string;
  attribute?: string;
  text: string;
}

interface TextPath {
  name: string;
  feed: (page: Page, stub: PageStub) => Promise<void>;
  shows: Shown[];
}

interface Load {
  name: string;
  open: (browser: ReturnType<ReturnType<typeof useChromium>>, server: FolderServer) => Promise<{ page: Page; stub: PageStub }>;
  paths: TextPath[];
}

const controlsWith = (options: ControlsOptions) => (browser: Parameters<Load['open']>[0], server: FolderServer) =>
  openControls(browser, server, { viewport: EXPANDED, initScripts: [WATCH], ...options });

const grouped = (code: string) => code.match(/.{1,4}/gs)!.join(' ');

const LOADS: Load[] = [
  {
    name: 'overlay',
    open: (browser, server) =>
      openOverlay(browser, server, { state: LOCKED, initScripts: [WATCH] }),
    paths: [
      {
        name: 'a subtitle line, original and translation',
        feed: async (_page, stub) => {
          await stub.emit('preferences://subtitle', { layout: 'original-translation', fontSize: 24, visibleLines: 2, reset: false });
          await stub.emit('subtitle://update', subtitle('s1', MARKUP, false, MARKUP));
        },
        shows: [
          { selector: '[data-subtitle-id="s1"] .original', text: MARKUP },
          { selector: '[data-subtitle-id="s1"] .translated', text: MARKUP },
        ],
      },
    ],
  },
  {
    name: 'controls, signing in',
    open: controlsWith({
      auth: SIGNED_OUT,
      answers: {
        begin_auth_login: {
          value: {
            status: 'pending',
            challengeId: 'c1',
            manualCode: MARKUP,
            qrUri: 'sorvanel://pair?code=1',
            expiresAt: new Date(Date.now() + 300_000).toISOString(),
          },
        },
        get_entitlements: { value: [{ ...ENTITLEMENT, periodEnd: MARKUP }] },
      },
    }),
    paths: [
      {
        name: 'the manual code',
        feed: async (page) => {
          await page.waitForFunction(() => document.getElementById('auth-code')!.textContent !== '');
        },
        shows: [{ selector: '#auth-code', text: grouped(MARKUP) }],
      },
      {
        name: 'a period end that is no date',
        feed: async (page) => {
          await page.waitForFunction(() => document.getElementById('usage-detail')!.textContent!.includes('Period'));
        },
        shows: [{ selector: '#usage-detail', text: `1:02:05 remaining. Period ends ${MARKUP}.` }],
      },
      {
        name: 'the sign-in failure message',
        feed: async (page, stub) => {
          await stub.emit('auth://state', { status: 'failed', code: 'network_error', message: MARKUP });
          await page.waitForFunction(() => document.getElementById('auth-error')!.textContent !== '');
        },
        shows: [{ selector: '#auth-error', text: MARKUP }],
      },
      {
        name: '"app://error" in the strip',
        feed: async (page, stub) => {
          await stub.emit('app://error', appError(MARKUP));
          await page.waitForFunction(() => document.getElementById('stt-status-text')!.textContent!.startsWith('Error'));
        },
        shows: [
          { selector: '#stt-status-text', text: `Error: ${MARKUP}` },
          { selector: '#stt-status-text', attribute: 'title', text: MARKUP },
        ],
      },
    ],
  },
  {
    name: 'controls, signed in, the application list refused',
    open: controlsWith({
      auth: SIGNED_IN,
      capabilities: CAPABILITIES['macos'],
      answers: {
        list_system_audio_sources: { error: appError(MARKUP) },
        start_session: { error: appError(MARKUP) },
        start_system_audio: { error: appError(MARKUP) },
      },
    }),
    paths: [
      {
        name: '"Unable to list applications: " with its error',
        feed: async (page) => {
          await page.waitForFunction(() => document.getElementById('settings-audio-status')!.textContent!.startsWith('Unable'));
        },
        shows: [{ selector: '#settings-audio-status', text: `Unable to list applications: ${MARKUP}` }],
      },
      {
        name: 'a start that failed',
        feed: async (page) => {
          await page.waitForFunction(() => !(document.getElementById('stt-toggle') as HTMLButtonElement).disabled);
          await page.click('#stt-toggle');
          await page.waitForFunction(() => document.getElementById('stt-status-text')!.textContent!.startsWith('Error'));
        },
        shows: [{ selector: '#stt-status-text', text: `Error: ${MARKUP}` }],
      },
      {
        name: "the dialog's error line",
        feed: async (page, stub) => {
          await stub.emit('controls://settings', true);
          await page.click('#settings-btn-system');
          await page.waitForFunction(() => document.getElementById('settings-error')!.textContent !== '');
        },
        shows: [{ selector: '#settings-error', text: MARKUP }],
      },
    ],
  },
  {
    name: 'controls, signed in, applications listed',
    open: controlsWith({
      auth: SIGNED_IN,
      capabilities: CAPABILITIES['macos'],
      answers: {
        list_system_audio_sources: { value: [{ id: 'app-1', name: MARKUP, bundleId: 'com.example.markup' }] },
      },
    }),
    paths: [
      {
        name: 'application names',
        feed: async (page, stub) => {
          await stub.emit('controls://settings', true);
          await page.waitForFunction(() => document.querySelectorAll('.settings-app-option').length === 2);
        },
        shows: [{ selector: '.settings-app-option:last-child', text: MARKUP }],
      },
    ],
  },
];

describe('outside text on screen', () => {
  const browser = useChromium();
  let server: FolderServer;
  beforeAll(async () => {
    server = await serveFolder(distDir);
  });
  afterAll(() => server.close());

  test.each(LOADS)('$name: shown as written, no element made of it', async ({ open, paths }) => {
    const { page, stub } = await open(browser(), server);
    for (const path of paths) {
      await path.feed(page, stub);
      for (const shown of path.shows) {
        const text = await page.$eval(
          shown.selector,
          (element, attribute) => (attribute ? element.getAttribute(attribute) : element.textContent),
          shown.attribute ?? null,
        );
        expect(text, `${path.name}: ${shown.selector}`).toBe(shown.text);
      }
    }
    const made = await page.evaluate(() => ({
      watched: (window as unknown as { __made: string[] }).__made,
      inDocument: document.querySelectorAll('img, b').length,
      ran: (window as unknown as { __ran?: boolean }).__ran ?? false,
    }));
    expect(made).toEqual({ watched: [], inDocument: 0, ran: false });
  });
});
