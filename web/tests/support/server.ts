// A loopback HTTP server for a built folder, serving it as the desktop shell
// serves the embedded assets: module and sheet MIME types, and on every page
// the content-security policy header with the script's hash-source.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { createServer, type IncomingMessage, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, relative, resolve, sep } from 'node:path';

import {
  manifestPolicy,
  policyWithScriptHashes,
  readManifest,
  sha256HashSource,
} from '../../scripts/manifest.mjs';

const MIME_TYPES: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.mjs': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.wav': 'audio/wav',
  '.mp3': 'audio/mpeg',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

export interface ServerOptions {
  // The header on pages; null sends none (the page's own meta policy then
  // stands alone). Default: the shell's header for this folder.
  policy?: string | null;
  // Extra answers by path, checked before the folder.
  routes?: Record<string, (request: IncomingMessage, response: ServerResponse) => void>;
}

export interface FolderServer {
  origin: string;
  port: number;
  policy: string | null;
  url(path: string): string;
  // Paths requested so far, in order.
  requests: string[];
  close(): Promise<void>;
}

function filesUnder(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? filesUnder(path) : [path];
  });
}

// The policy the shell sends with the pages of `dir`: the manifest's, with the
// hash-source of every script of the folder.
export function shellPolicyFor(dir: string): string {
  const hashes = filesUnder(dir)
    .filter((file) => file.endsWith('.js') || file.endsWith('.mjs'))
    .sort()
    .map((file) => sha256HashSource(readFileSync(file)));
  return policyWithScriptHashes(manifestPolicy(readManifest()), hashes);
}

export async function serveFolder(dir: string, options: ServerOptions = {}): Promise<FolderServer> {
  const root = resolve(dir);
  const policy = options.policy === undefined ? shellPolicyFor(root) : options.policy;
  const requests: string[] = [];
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? '/', 'http://localhost').pathname);
    requests.push(path);
    const route = options.routes?.[path];
    if (route) return route(request, response);
    // Chromium asks every new origin for an icon; the shell's web view never
    // does, so this is not a page's request and gets an empty answer.
    if (path === '/favicon.ico') {
      response.writeHead(204).end();
      return;
    }
    const file = resolve(root, '.' + path);
    if (relative(root, file).startsWith('..') || file === root || !file.startsWith(root + sep)) {
      response.writeHead(404).end();
      return;
    }
    let body: Buffer;
    try {
      body = readFileSync(file);
    } catch {
      response.writeHead(404).end();
      return;
    }
    const type = MIME_TYPES[extname(file)] ?? 'application/octet-stream';
    const headers: Record<string, string> = { 'Content-Type': type, 'Cache-Control': 'no-store' };
    if (type === 'text/html' && policy !== null) headers['Content-Security-Policy'] = policy;
    response.writeHead(200, headers).end(body);
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address() as AddressInfo;
  const origin = `http://127.0.0.1:${port}`;
  return {
    origin,
    port,
    policy,
    url: (path) => origin + path,
    requests,
    close: () =>
      new Promise<void>((done) => {
        server.closeAllConnections();
        server.close(() => done());
      }),
  };
}
