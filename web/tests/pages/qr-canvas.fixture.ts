// The page script of the QR test: the QR drawer alone on a bare canvas,
// driven from the test through window.__qr.
import { QrCanvasRenderer } from '../../src/controls-auth-view';

const canvas = document.getElementById('qr') as HTMLCanvasElement;
const renderer = new QrCanvasRenderer();

// Pixels travel to the test as base64: a plain list of numbers is slow to
// hand over.
function base64(bytes: Uint8ClampedArray): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

const qr = {
  // Resolves with the outcome instead of failing the evaluation.
  render: async (text: string) => {
    try {
      await renderer.render(canvas, text);
      return { ok: true, width: canvas.width, height: canvas.height };
    } catch (error) {
      return { ok: false, message: error instanceof Error ? error.message : String(error) };
    }
  },
  clear: () => {
    renderer.clear(canvas);
    return { width: canvas.width, height: canvas.height };
  },
  // The canvas's pixels, RGBA row by row.
  pixels: () => {
    const image = canvas.getContext('2d')!.getImageData(0, 0, canvas.width, canvas.height);
    return { width: image.width, height: image.height, data: base64(image.data) };
  },
};

Object.defineProperty(window, '__qr', { value: qr });
