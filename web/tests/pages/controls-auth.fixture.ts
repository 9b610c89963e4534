// The page script of the sign-in panel test: the built controls page with the
// panel's view and the real QR drawer, driven from the test through
// window.__auth.
import type { AuthSnapshot } from '../../src/backend-client';
import { AuthView, QrCanvasRenderer } from '../../src/controls-auth-view';

document.documentElement.setAttribute('data-window-kind', 'controls');
const root = document.getElementById('controls-app')!;
const view = new AuthView(root, new QrCanvasRenderer(), () => Promise.resolve());

const box = (id: string) => {
  const r = document.getElementById(id)!.getBoundingClientRect();
  return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: r.width, height: r.height };
};
const shown = (id: string) => getComputedStyle(document.getElementById(id)!).display !== 'none';

// Pixels travel to the test as base64: a plain list of numbers is slow to
// hand over.
function base64(bytes: Uint8ClampedArray): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

const auth = {
  render: (snapshot: AuthSnapshot, now: number) => view.render(snapshot, now),
  busy: (flag: boolean) => view.setBusy(flag),
  confirm: (flag: boolean) => view.showLogoutConfirmation(flag),
  layout: () => {
    const panel = document.getElementById('auth-panel')!;
    const card = document.querySelector('.logout-card')!.getBoundingClientRect();
    return {
      panel: shown('auth-panel') ? box('auth-panel') : null,
      scrolls: panel.scrollHeight > panel.clientHeight,
      frame: box('auth-pairing').height > 0 ? document.querySelector('.auth-qr-frame')!.getBoundingClientRect().toJSON() : null,
      canvas: box('auth-qr'),
      code: box('auth-code'),
      strip: box('status-bar'),
      card: shown('logout-confirm') ? { top: card.top, bottom: card.bottom, left: card.left, right: card.right, width: card.width } : null,
      cancel: shown('logout-confirm') ? box('btn-logout-cancel') : null,
      confirm: shown('logout-confirm') ? box('btn-logout-confirm') : null,
      actions: [...document.querySelectorAll('.auth-actions button')]
        .filter((b) => getComputedStyle(b).display !== 'none')
        .map((b) => ({ text: b.textContent, ...b.getBoundingClientRect().toJSON() })),
      errorShown: shown('auth-error'),
    };
  },
  colors: () => {
    const css = (selector: string) => getComputedStyle(document.querySelector(selector)!);
    return {
      panel: css('#auth-panel').backgroundColor,
      error: { color: css('#auth-error').color, border: css('#auth-error').borderLeftColor },
      destructive: css('#btn-logout-confirm').backgroundColor,
      card: css('.logout-card').backgroundColor,
      dialog: css('#logout-confirm').backgroundColor,
      rendering: css('#auth-qr').imageRendering,
    };
  },
  // The picture of `clip` as the screen shows it, decoded by the page from
  // the PNG bytes the test hands back.
  pixelsOf: async (png: string) => {
    const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext('2d')!;
    context.drawImage(bitmap, 0, 0);
    const image = context.getImageData(0, 0, bitmap.width, bitmap.height);
    return { width: image.width, height: image.height, data: base64(image.data) };
  },
};

Object.defineProperty(window, '__auth', { value: auth });
