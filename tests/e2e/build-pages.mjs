// node tests/e2e/build-pages.mjs --out <folder>
// The page set of the whole-application tests: the application's own pages,
// script and sheet exactly as the front-end build makes them, plus
// scenario.html and its script, which the test executable puts in the
// controls window's place.
import { createRequire } from 'node:module';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const webDir = resolve(here, '../../web');
const { buildWeb } = await import(join(webDir, 'scripts/build.mjs'));
const esbuild = createRequire(join(webDir, 'package.json'))('esbuild');

const args = process.argv.slice(2);
if (args[0] !== '--out' || args.length !== 2) {
  console.error('usage: node tests/e2e/build-pages.mjs --out <folder>');
  process.exit(2);
}
const out = resolve(args[1]);

try {
  await buildWeb(out);
  const result = await esbuild.build({
    absWorkingDir: here,
    entryPoints: ['page/scenario.ts'],
    bundle: true,
    format: 'esm',
    platform: 'browser',
    target: ['es2020', 'safari15'],
    entryNames: 'assets/[name]-[hash]',
    outdir: out,
    write: true,
    metafile: true,
    logLevel: 'warning',
  });
  const script = Object.keys(result.metafile.outputs)
    .map((p) => '/' + relative(out, resolve(here, p)).split('\\').join('/'))
    .find((p) => p.endsWith('.js'));
  if (!script) throw new Error('the scenario script was not written');
  const page = readFileSync(join(here, 'page/scenario.html'), 'utf8').replace(
    '<!-- page assets -->',
    `<script type="module" src="${script}"></script>`,
  );
  writeFileSync(join(out, 'scenario.html'), page);
} catch (error) {
  console.error(`scenario pages: ${error.message}`);
  process.exit(1);
}
