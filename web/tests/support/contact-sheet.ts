// The contact sheet of a run: build/web-screenshots/index.html shows every
// picture the page tests kept, for a person to look through. The screens of
// the cross-page pass (screen-<state>-<backdrop>@<scale>x.png) stand four to
// a state, grouped by their window; the other tests' pictures follow.
import { existsSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const SCREEN = /^screen-(([a-z0-9]+)-[a-z0-9-]+)-(dark|light)@([12])x\.png$/;

const escape = (text: string) =>
  text.replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]!);

// A PNG's width and height from its header.
function pngSize(file: string): { width: number; height: number } {
  const header = readFileSync(file).subarray(16, 24);
  return { width: header.readUInt32BE(0), height: header.readUInt32BE(4) };
}

function figure(dir: string, file: string, scale = 1): string {
  const { width, height } = pngSize(join(dir, file));
  // Shown at its size in CSS pixels, so a picture at scale 2 looks as sharp
  // as on such a screen; wide ones shrink to the column.
  const w = Math.round(width / scale);
  const h = Math.round(height / scale);
  return `<figure><a href="${escape(file)}"><img src="${escape(file)}" width="${w}" height="${h}" loading="lazy" alt=""></a><figcaption>${escape(file)} (${w} × ${h})</figcaption></figure>`;
}

export function writeContactSheet(dir: string): void {
  if (!existsSync(dir)) return;
  // In the order the tests took them, so each window's states read as the
  // story the test walked through.
  const taken = (file: string) => statSync(join(dir, file)).mtimeMs;
  const files = readdirSync(dir)
    .filter((f) => f.endsWith('.png'))
    .sort((a, b) => taken(a) - taken(b) || a.localeCompare(b));
  const screens = new Map<string, Map<string, string[]>>();
  const others: string[] = [];
  for (const file of files) {
    const match = SCREEN.exec(file);
    if (!match) {
      others.push(file);
      continue;
    }
    const [, state, group] = match as unknown as [string, string, string];
    const states = screens.get(group) ?? new Map<string, string[]>();
    states.set(state, [...(states.get(state) ?? []), file]);
    screens.set(group, states);
  }
  const sections: string[] = [];
  for (const [group, states] of screens) {
    const rows = [...states].map(([state, shots]) => {
      const ordered = ['dark@1x', 'dark@2x', 'light@1x', 'light@2x']
        .map((variant) => shots.find((s) => s.endsWith(`-${variant}.png`)))
        .filter((s): s is string => s !== undefined);
      const figures = ordered.map((s) => figure(dir, s, s.includes('@2x') ? 2 : 1)).join('');
      return `<h3 id="${escape(state)}">${escape(state)}</h3><div class="row">${figures}</div>`;
    });
    sections.push(`<section><h2>${escape(group)}</h2>${rows.join('')}</section>`);
  }
  if (others.length > 0) {
    sections.push(`<section><h2>Other pictures of the page tests</h2><div class="row">${others
      .map((f) => figure(dir, f))
      .join('')}</div></section>`);
  }
  const html = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Sorvanel pages: contact sheet</title>
<style>
body { font: 14px/1.4 system-ui, sans-serif; margin: 24px; background: #8a8f98; color: #111; }
h2 { margin: 32px 0 8px; } h3 { margin: 20px 0 6px; font-weight: 600; }
.row { display: grid; grid-template-columns: repeat(2, minmax(0, 1fr)); gap: 12px; }
figure { margin: 0; } img { display: block; max-width: 100%; height: auto; outline: 1px solid #0003; }
figcaption { font-size: 12px; color: #222; }
</style></head><body>
<h1>Sorvanel pages: contact sheet</h1>
<p>Each state over a dark and a light desktop, at 1 and 2 device pixels per CSS pixel (left to right: dark 1×, dark 2×, light 1×, light 2×), then every other picture the page tests kept.</p>
${sections.join('\n')}
</body></html>
`;
  writeFileSync(join(dir, 'index.html'), html);
}
