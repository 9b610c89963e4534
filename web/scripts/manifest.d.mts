// Types of manifest.mjs for the TypeScript tests.
export interface ManifestWindow {
  label: string;
  page: string;
  title: string;
  width: number;
  height: number;
  transparent: boolean;
  decorated: boolean;
  alwaysOnTop: boolean;
  skipTaskbar: boolean;
  resizable: boolean;
  visible: boolean;
}

export interface Manifest {
  windows: ManifestWindow[];
  contentSecurityPolicy: string[];
  listeners: string[];
  commands: { name: string; window: string | null }[];
}

export const webDir: string;
export const repoDir: string;
export const manifestFile: string;
export function readManifest(file?: string): Manifest;
export function manifestPolicy(manifest: Manifest): string;
export function manifestPages(manifest: Manifest): string[];
export function sha256HashSource(bytes: Uint8Array | string): string;
export function policyWithScriptHashes(policy: string, hashes: string[]): string;
