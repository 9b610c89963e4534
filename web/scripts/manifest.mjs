// What the web build and the page tests read of manifest/manifest.json: the
// pages of the windows and the content-security policy, with the same
// script hash-sources that the desktop shell appends when it serves a page.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const webDir = join(dirname(fileURLToPath(import.meta.url)), '..');
export const repoDir = join(webDir, '..');
export const manifestFile = join(repoDir, 'manifest', 'manifest.json');

export function readManifest(file = manifestFile) {
  return JSON.parse(readFileSync(file, 'utf8'));
}

// The policy as the shell is given it: the directives joined by "; ".
export function manifestPolicy(manifest) {
  return manifest.contentSecurityPolicy.join('; ');
}

// The distinct pages of the windows, in window order.
export function manifestPages(manifest) {
  return [...new Set(manifest.windows.map((w) => w.page))];
}

// "'sha256-<base64>'" of the bytes, as the asset tool computes it.
export function sha256HashSource(bytes) {
  return `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;
}

// The same text as the shell's policy_with_script_hashes: the hash-sources
// appended to every script-src directive, or a script-src made from
// default-src's sources (else 'self') when there is none; directives trimmed
// and joined by "; ".
export function policyWithScriptHashes(policy, hashes) {
  const directives = policy
    .split(';')
    .map((part) => part.replace(/^[ \t]+|[ \t]+$/g, ''))
    .filter((part) => part !== '')
    .map((text) => ({ name: text.split(/[ \t]/, 1)[0], text }));
  const extra = hashes.map((h) => ` ${h}`).join('');
  let hasScriptSrc = false;
  for (const d of directives) {
    if (d.name === 'script-src') {
      hasScriptSrc = true;
      d.text += extra;
    }
  }
  if (!hasScriptSrc && hashes.length > 0) {
    let sources = "'self'";
    for (const d of directives) {
      if (d.name === 'default-src') sources = d.text.slice(d.name.length).replace(/^[ \t]+|[ \t]+$/g, '');
    }
    directives.push({ name: 'script-src', text: `script-src ${sources}${extra}` });
  }
  return directives.map((d) => d.text).join('; ');
}
