// The build script: what it writes, and that it writes the same bytes again.
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { afterAll, describe, expect, test } from 'vitest';

import { buildWeb } from '../../scripts/build.mjs';
import {
  manifestPolicy,
  policyWithScriptHashes,
  readManifest,
  sha256HashSource,
} from '../../scripts/manifest.mjs';

const scratch = mkdtempSync(join(tmpdir(), 'sorvanel-web-build-'));
afterAll(() => rmSync(scratch, { recursive: true, force: true }));

function listFiles(dir: string, prefix = ''): string[] {
  return readdirSync(dir)
    .flatMap((name) =>
      statSync(join(dir, name)).isDirectory() ? listFiles(join(dir, name), `${prefix}${name}/`) : [prefix + name],
    )
    .sort();
}

describe('web build', () => {
  test('writes the three pages, one script and one sheet, the same bytes every time', async () => {
    const first = join(scratch, 'first');
    const second = join(scratch, 'second');
    const built = await buildWeb(first);
    // A file left from an earlier build is gone: the folder is emptied.
    mkdirSync(second);
    writeFileSync(join(second, 'stale.txt'), 'old');
    await buildWeb(second);

    const files = listFiles(first);
    expect(files).toEqual(listFiles(second));
    expect(files).toHaveLength(5);
    expect(files.filter((f) => f.endsWith('.html'))).toEqual(['audio.html', 'controls.html', 'index.html']);
    expect(built.script).toMatch(/^\/assets\/main-[A-Za-z0-9]+\.js$/);
    expect(built.sheet).toMatch(/^\/assets\/main-[A-Za-z0-9]+\.css$/);
    for (const file of files) {
      expect(readFileSync(join(second, file)).equals(readFileSync(join(first, file))), file).toBe(true);
    }

    // The policy written into the pages is the manifest's with the hash of
    // the script that was written.
    const script = readFileSync(join(first, built.script));
    expect(built.policy).toBe(policyWithScriptHashes(manifestPolicy(readManifest()), [sha256HashSource(script)]));
  });

  test('pages hold no inline script, style element or style attribute', async () => {
    const out = join(scratch, 'pages');
    const built = await buildWeb(out);
    for (const page of built.pages) {
      const html = readFileSync(join(out, page), 'utf8');
      const scripts = [...html.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/g)];
      expect(scripts, page).toHaveLength(1);
      expect(scripts[0]![0], page).toContain(`src="${built.script}"`);
      expect(scripts[0]![1], page).toBe('');
      expect(html, page).not.toMatch(/<style\b/i);
      expect(html, page).not.toMatch(/\sstyle\s*=/i);
    }
  });
});

describe('policy with script hashes', () => {
  // The same results as the shell's policy_with_script_hashes.
  test.each([
    ["default-src 'self'; script-src 'self'", ["'sha256-A'"], "default-src 'self'; script-src 'self' 'sha256-A'"],
    ["default-src 'self' blob:", ["'sha256-A'", "'sha256-B'"], "default-src 'self' blob:; script-src 'self' blob: 'sha256-A' 'sha256-B'"],
    ["object-src 'none'", ["'sha256-A'"], "object-src 'none'; script-src 'self' 'sha256-A'"],
    ["  script-src 'self' ;; base-uri 'none'  ", [], "script-src 'self'; base-uri 'none'"],
  ])('%s', (policy, hashes, expected) => {
    expect(policyWithScriptHashes(policy, hashes)).toBe(expected);
  });
});
