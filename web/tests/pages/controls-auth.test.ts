// The sign-in panel as the user sees it, in Chromium under the pages' policy:
// the QR drawer alone on a bare page (what it draws must scan), and the
// panel's view in the built controls page at the window's sizes. Screenshots
// in build/web-screenshots/controls-auth-*.
import jsQR from 'jsqr';
import QRCode from 'qrcode';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';

import type { AuthSnapshot } from '../../src/backend-client';
import { builtPageWithFixture, bundleFixture, serveFixturePage } from '../support/fixture-page.js';
import { distDir, openPage, saveScreenshot, shellPolicyFor, useChromium, type FolderServer } from '../support/index.js';

// RGBA row by row, as base64.
interface Pixels {
  width: number;
  height: number;
  data: string;
}

function decode(pixels: Pixels): string | undefined {
  return jsQR(new Uint8ClampedArray(Buffer.from(pixels.data, 'base64')), pixels.width, pixels.height)?.data;
}

// A pairing address as the device service hands them out: symbol version 5,
// one of the sizes the encoder draws a pixel short.
const PAIRING = 'sorvanel://pair?challenge=0f6e1a52-8c1e-4c1b-9d0b-5d2f7c61a9e3&code=ABCDEFGH';

function evaluator<T extends object>(page: Page, global: string): T {
  return new Proxy({} as T, {
    get: (_target, method: string) =>
      (...args: unknown[]) =>
        page.evaluate(
          ([g, m, a]) => {
            const controls = (window as unknown as Record<string, Record<string, (...x: unknown[]) => unknown>>)[g as string]!;
            return controls[m as string]!(...(a as unknown[]));
          },
          [global, method, args] as const,
        ),
  });
}

describe('the QR drawer in Chromium', () => {
  const browser = useChromium();
  let server: FolderServer;
  let script: string;

  interface QrControls {
    render(text: string): Promise<{ ok: boolean; width?: number; height?: number; message?: string }>;
    clear(): Promise<{ width: number; height: number }>;
    pixels(): Promise<Pixels>;
  }

  beforeAll(async () => {
    script = await bundleFixture('tests/pages/qr-canvas.fixture.ts', { minify: true });
    const policy = shellPolicyFor(distDir);
    const html = [
      '<!doctype html>',
      '<html lang="en"><head><meta charset="UTF-8">',
      `<meta http-equiv="Content-Security-Policy" content="${policy.replace(/"/g, '&quot;')}">`,
      '<script type="module" src="/qr-fixture.js"></script>',
      '</head><body><canvas id="qr" width="208" height="208"></canvas></body></html>',
    ].join('\n');
    server = await serveFixturePage({ path: '/qr.html', html, scriptPath: '/qr-fixture.js', script });
  });
  afterAll(() => server.close());

  async function openQr() {
    const { page } = await openPage(browser(), server.url('/qr.html'), { viewport: { width: 320, height: 320 } });
    await page.waitForFunction(() => '__qr' in window);
    return { page, qr: evaluator<QrControls>(page, '__qr') };
  }

  test('the drawer and its encoder need neither eval nor new Function', () => {
    expect(script).toContain('toCanvas');
    expect(script).not.toMatch(/\beval\s*\(|new\s+Function\b|Function\s*\(\s*["'`]/);
  });

  const TEXTS = [
    { name: 'a pairing address (version 5)', text: PAIRING, version: 5 },
    { name: 'a short text (version 2)', text: 'sorvanel://pair?c=1', version: 2 },
    { name: 'a long text (version 17)', text: `sorvanel://pair?c=${'a'.repeat(482)}`, version: 17 },
  ];

  test.each(TEXTS)('$name: black on white, a white quiet zone, and it scans', async ({ text, version }) => {
    const { page, qr } = await openQr();
    const symbol = QRCode.create(text, { errorCorrectionLevel: 'M' });
    expect(symbol.version).toBe(version);

    const drawn = await qr.render(text);
    expect(drawn.ok).toBe(true);
    // The encoder floors a fractional scale: 207 or 208.
    expect([207, 208]).toContain(drawn.width);
    expect(drawn.height).toBe(drawn.width);

    const pixels = await qr.pixels();
    const size = pixels.width;
    const rgba = Buffer.from(pixels.data, 'base64');
    const at = (x: number, y: number) => [...rgba.subarray((y * size + x) * 4, (y * size + x) * 4 + 4)].join(',');
    const colours = new Set<string>();
    for (let i = 0; i < rgba.length; i += 4) colours.add([...rgba.subarray(i, i + 4)].join(','));
    expect([...colours].sort()).toEqual(['0,0,0,255', '255,255,255,255']);

    // Four modules of white on every side, then the finder patterns' dark
    // corners.
    const scale = 208 / (symbol.modules.size + 8);
    const quiet = Math.floor(4 * scale);
    for (let i = 0; i < size; i += 1) {
      for (let d = 0; d < quiet; d += 1) {
        for (const [x, y] of [[d, i], [size - 1 - d, i], [i, d], [i, size - 1 - d]] as const) {
          expect(at(x, y), `quiet zone at ${x},${y}`).toBe('255,255,255,255');
        }
      }
    }
    const inner = Math.ceil(4 * scale);
    expect(at(inner, inner)).toBe('0,0,0,255');
    expect(at(size - 1 - inner, inner)).toBe('0,0,0,255');
    expect(at(inner, size - 1 - inner)).toBe('0,0,0,255');

    expect(decode(pixels)).toBe(text);
    if (version === 5) await saveScreenshot(page, 'controls-auth-qr');
  });

  test('an empty text rejects and draws nothing; clear leaves a 0 x 0 canvas', async () => {
    const { qr } = await openQr();
    expect(await qr.render(PAIRING)).toMatchObject({ ok: true });
    expect(await qr.clear()).toEqual({ width: 0, height: 0 });
    expect(await qr.render('')).toMatchObject({ ok: false, message: expect.stringMatching(/\S/) });
    expect(await qr.clear()).toEqual({ width: 0, height: 0 });
  });
});

describe('the sign-in panel in Chromium', () => {
  const browser = useChromium();
  let server: FolderServer;

  interface Box {
    top: number;
    bottom: number;
    left: number;
    right: number;
    width: number;
    height: number;
  }

  interface PanelControls {
    render(snapshot: AuthSnapshot, now: number): Promise<void>;
    busy(flag: boolean): Promise<void>;
    confirm(flag: boolean): Promise<void>;
    layout(): Promise<{
      panel: Box | null;
      scrolls: boolean;
      frame: Box | null;
      canvas: Box;
      code: Box;
      strip: Box;
      card: Omit<Box, 'height'> | null;
      cancel: Box | null;
      confirm: Box | null;
      actions: ({ text: string } & Box)[];
      errorShown: boolean;
    }>;
    colors(): Promise<Record<string, unknown>>;
    pixelsOf(png: string): Promise<Pixels>;
  }

  beforeAll(async () => {
    // The built page with the fixture in place of the page script.
    server = await serveFixturePage({
      path: '/auth.html',
      html: builtPageWithFixture('controls.html', '/auth-fixture.js'),
      scriptPath: '/auth-fixture.js',
      script: await bundleFixture('tests/pages/controls-auth.fixture.ts', { minify: true }),
    });
  });
  afterAll(() => server.close());

  const NOW = Date.parse('2026-03-01T09:00:00Z');
  const PENDING: AuthSnapshot = {
    status: 'pending',
    challengeId: '0f6e1a52-8c1e-4c1b-9d0b-5d2f7c61a9e3',
    manualCode: 'K7PQ2XWM',
    qrUri: PAIRING,
    expiresAt: new Date(NOW + 287_400).toISOString(),
  };

  async function openPanel(width: number, height: number, scale = 2) {
    const { page } = await openPage(browser(), server.url('/auth.html'), {
      viewport: { width, height },
      deviceScaleFactor: scale,
    });
    await page.waitForFunction(() => '__auth' in window);
    // Still pictures: the live dot's pulse stops.
    await page.emulateMedia({ reducedMotion: 'reduce' });
    return { page, auth: evaluator<PanelControls>(page, '__auth') };
  }

  // The QR code as the screen shows it, read back from a screenshot.
  async function scanShown(page: Page, auth: PanelControls, frame: Box): Promise<string | undefined> {
    const png = await page.screenshot({
      clip: { x: frame.left, y: frame.top, width: frame.width, height: frame.height },
      caret: 'initial',
    });
    return decode(await auth.pixelsOf(png.toString('base64')));
  }

  // The expanded window (nearly the whole work area) and a narrow one.
  test.each([
    { width: 1440, height: 863, frame: 224, canvas: 208, columns: 2 },
    { width: 720, height: 560, frame: 224, canvas: 208, columns: 2 },
    { width: 480, height: 720, frame: 200, canvas: 184, columns: 1 },
  ])('pending at $width x $height: a centred card clear of the strip, a QR code that scans', async (size) => {
    const { page, auth } = await openPanel(size.width, size.height);
    await auth.render(PENDING, NOW);
    const layout = await auth.layout();
    const panel = layout.panel!;
    expect(panel.top).toBeGreaterThanOrEqual(16);
    expect(panel.bottom).toBeLessThanOrEqual(size.height - 76);
    expect(panel.bottom).toBeLessThanOrEqual(layout.strip.top);
    expect(Math.abs(panel.left - (size.width - panel.right))).toBeLessThanOrEqual(1);
    expect(panel.width).toBe(Math.min(620, size.width - (size.width <= 520 ? 20 : 32)));
    expect(layout.scrolls).toBe(false);
    // The frame and the canvas at their sizes, whatever size the encoder drew.
    expect([layout.frame!.width, layout.frame!.height]).toEqual([size.frame, size.frame]);
    expect([layout.canvas.width, layout.canvas.height]).toEqual([size.canvas, size.canvas]);
    // Two columns side by side, or one: the code below the QR code.
    if (size.columns === 2) expect(layout.code.left).toBeGreaterThan(layout.frame!.right);
    else expect(layout.code.top).toBeGreaterThan(layout.frame!.bottom);
    expect(layout.actions.map((a) => a.text)).toEqual(['Regenerate']);
    // Right-aligned within the card's inner space (clamp(20px, 4vw, 32px);
    // 18 px in narrow windows) and its 1 px border.
    const inner = size.width <= 520 ? 18 : Math.min(32, Math.max(20, 0.04 * size.width));
    expect(layout.actions[0]!.right).toBeCloseTo(panel.right - inner - 1, 0);
    expect(await scanShown(page, auth, layout.frame!)).toBe(PAIRING);
    await saveScreenshot(page, `controls-auth-pending-${size.width}x${size.height}`);
  });

  test('the other states, and a small window where the card scrolls', async () => {
    const { page, auth } = await openPanel(720, 560);
    await auth.render({ status: 'signed_out' }, NOW);
    expect((await auth.layout()).actions.map((a) => a.text)).toEqual(['Connect account']);
    await saveScreenshot(page, 'controls-auth-signed-out');

    await auth.render({ status: 'failed', code: 'network_error', message: 'The device service could not be reached.' }, NOW);
    const failed = await auth.layout();
    expect(failed.actions.map((a) => a.text)).toEqual(['Try again']);
    expect(failed.errorShown).toBe(true);
    expect(await auth.colors()).toMatchObject({
      panel: 'rgba(10, 13, 18, 0.94)',
      error: { color: 'rgb(254, 205, 211)', border: 'rgb(251, 113, 133)' },
      rendering: 'pixelated',
    });
    await saveScreenshot(page, 'controls-auth-failed');

    await auth.render(PENDING, NOW);
    await auth.busy(true);
    await saveScreenshot(page, 'controls-auth-pending-busy');
    await auth.busy(false);

    await auth.render({ status: 'signed_in', deviceId: 'device-7', accountDisplay: null }, NOW);
    expect((await auth.layout()).panel).toBeNull();
    await saveScreenshot(page, 'controls-auth-signed-in', { transparent: true });

    await page.setViewportSize({ width: 720, height: 300 });
    await auth.render(PENDING, NOW);
    const small = await auth.layout();
    expect(small.panel!.top).toBeGreaterThanOrEqual(16);
    expect(small.panel!.bottom).toBeLessThanOrEqual(300 - 76);
    expect(small.scrolls).toBe(true);
  });

  test.each([
    { width: 1440, height: 863, atBottom: false },
    { width: 400, height: 600, atBottom: true },
    { width: 720, height: 280, atBottom: true },
  ])('the logout confirmation at $width x $height', async ({ width, height, atBottom }) => {
    const { page, auth } = await openPanel(width, height);
    await auth.render({ status: 'signed_in', deviceId: 'device-7', accountDisplay: null }, NOW);
    await auth.confirm(true);
    const { card, cancel, confirm } = await auth.layout();
    expect(card!.width).toBe(Math.min(420, width - 32));
    expect(Math.abs(card!.left - (width - card!.right))).toBeLessThanOrEqual(1);
    if (atBottom) {
      expect(card!.bottom).toBeCloseTo(height - 66, 0);
      // The two buttons share the width.
      expect(Math.abs(cancel!.width - confirm!.width)).toBeLessThanOrEqual(1);
    } else {
      expect(Math.abs(card!.top - (height - card!.bottom))).toBeLessThanOrEqual(1);
      expect(cancel!.width).toBeGreaterThanOrEqual(88);
      expect(confirm!.left).toBeGreaterThan(cancel!.right);
    }
    expect(await auth.colors()).toMatchObject({
      destructive: 'rgb(225, 29, 72)',
      card: 'rgb(23, 26, 34)',
      dialog: 'rgba(0, 0, 0, 0)',
    });
    await saveScreenshot(page, `controls-auth-logout-${width}x${height}`);
  });
});
