// Pages driven by a fixture script in place of their own: the fixture bundled
// for the browser, and a loopback server for the built folder that answers
// the page and its fixture as the shell would, under the shell's policy.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { build } from 'esbuild';
import { expect } from 'vitest';

import { distDir, webDir } from './paths.js';
import { serveFolder, shellPolicyFor, type FolderServer } from './server.js';

export async function bundleFixture(entry: string, options: { minify?: boolean } = {}): Promise<string> {
  const result = await build({
    absWorkingDir: webDir,
    entryPoints: [entry],
    bundle: true,
    format: 'esm',
    platform: 'browser',
    target: ['es2020'],
    minify: options.minify ?? false,
    write: false,
    logLevel: 'warning',
  });
  return result.outputFiles[0]!.text;
}

// The built page `name` with the module at `scriptPath` in place of the page
// script.
export function builtPageWithFixture(name: string, scriptPath: string): string {
  const page = readFileSync(join(distDir, name), 'utf8').replace(
    /<script type="module" crossorigin src="[^"]+"><\/script>/,
    `<script type="module" src="${scriptPath}"></script>`,
  );
  expect(page, `${name} with its page script replaced`).toContain(scriptPath);
  return page;
}

export interface FixturePage {
  // Where the page is served, and its markup.
  path: string;
  html: string;
  // Where the fixture is served, and its bundle.
  scriptPath: string;
  script: string;
}

// The built folder, with the page and its fixture answered first; the page
// under the shell's policy for the folder.
export function serveFixturePage({ path, html, scriptPath, script }: FixturePage): Promise<FolderServer> {
  const policy = shellPolicyFor(distDir);
  return serveFolder(distDir, {
    routes: {
      [path]: (_request, response) => {
        response.writeHead(200, { 'Content-Type': 'text/html', 'Content-Security-Policy': policy }).end(html);
      },
      [scriptPath]: (_request, response) => {
        response.writeHead(200, { 'Content-Type': 'text/javascript' }).end(script);
      },
    },
  });
}
