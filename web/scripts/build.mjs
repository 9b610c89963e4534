// node scripts/build.mjs [--out <folder>]
// Builds the front end into <folder> (default: build/web at the top of the
// repository): the pages of manifest.json's windows at its root and the one
// script and style sheet under assets/ with content-hashed names. The folder
// is emptied first, so it holds exactly what the desktop embeds. The same
// sources give the same bytes every time.
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

import {
  manifestPages,
  manifestPolicy,
  policyWithScriptHashes,
  readManifest,
  repoDir,
  sha256HashSource,
  webDir,
} from './manifest.mjs';

// Where each page's head receives its policy, script and sheet.
const HEAD_MARKER = '<!-- page assets -->';

function escapeAttribute(text) {
  return text.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
}

async function loadEsbuild() {
  try {
    return await import('esbuild');
  } catch {
    throw new Error('esbuild is not installed in web/node_modules: run scripts/install-deps');
  }
}

export async function buildWeb(outDir) {
  const { build } = await loadEsbuild();
  const manifest = readManifest();
  const result = await build({
    absWorkingDir: webDir,
    entryPoints: ['src/main.ts'],
    bundle: true,
    format: 'esm',
    platform: 'browser',
    minify: true,
    target: ['es2020', 'safari15'],
    entryNames: 'assets/[name]-[hash]',
    outdir: outDir,
    sourcemap: false,
    legalComments: 'none',
    charset: 'utf8',
    write: false,
    logLevel: 'warning',
  });
  const outputs = result.outputFiles.map((f) => ({
    path: '/' + relative(outDir, f.path).split('\\').join('/'),
    contents: f.contents,
  }));
  const scripts = outputs.filter((f) => f.path.endsWith('.js'));
  const sheets = outputs.filter((f) => f.path.endsWith('.css'));
  if (scripts.length !== 1 || sheets.length !== 1 || outputs.length !== 2) {
    throw new Error(`expected one script and one sheet, got ${outputs.map((f) => f.path).join(', ')}`);
  }
  const [script] = scripts;
  const [sheet] = sheets;

  // The policy the shell sends with every page, also written into the page,
  // so that wherever a page is served the same rules hold.
  const policy = policyWithScriptHashes(manifestPolicy(manifest), [sha256HashSource(script.contents)]);
  const head = [
    `<meta http-equiv="Content-Security-Policy" content="${escapeAttribute(policy)}">`,
    `<script type="module" crossorigin src="${script.path}"></script>`,
    `<link rel="stylesheet" crossorigin href="${sheet.path}">`,
  ].join('\n    ');

  const pages = manifestPages(manifest).map((page) => {
    const source = readFileSync(join(webDir, page), 'utf8');
    const parts = source.split(HEAD_MARKER);
    if (parts.length !== 2) throw new Error(`${page} must hold "${HEAD_MARKER}" exactly once`);
    return { path: '/' + page, contents: parts.join(head) };
  });

  // The folder is emptied: never one that holds the sources.
  if (relative(outDir, repoDir) === '' || !relative(outDir, repoDir).startsWith('..')) {
    throw new Error(`refusing to empty ${outDir}: it holds the sources`);
  }
  rmSync(outDir, { recursive: true, force: true });
  for (const file of [...pages, ...outputs]) {
    const target = join(outDir, file.path);
    mkdirSync(dirname(target), { recursive: true });
    writeFileSync(target, file.contents);
  }
  return { policy, script: script.path, sheet: sheet.path, pages: pages.map((p) => p.path) };
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const args = process.argv.slice(2);
  let out = join(repoDir, 'build', 'web');
  if (args[0] === '--out' && args.length === 2) {
    out = resolve(args[1]);
  } else if (args.length !== 0) {
    console.error('usage: node scripts/build.mjs [--out <folder>]');
    process.exit(2);
  }
  buildWeb(out).catch((error) => {
    console.error(`web build: ${error.message}`);
    process.exit(1);
  });
}
