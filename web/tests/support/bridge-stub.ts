// The page bridge for page tests: the shell's own bridge script
// (desktop-shell/desktop/bridge.js, filled in as the shell fills it) over a
// stub of the native side (native-stub.js) that applies the manifest's grants
// with the shell's refusal texts. The same stub runs in vitest (jsdom) and in
// Chromium as an init script.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import type { Page } from 'playwright-core';

import { readManifest } from '../../scripts/manifest.mjs';
import { repoDir } from './paths.js';

// The shell's names (desktop/bridge_script.hpp, desktop/router.hpp).
const HANDLER = 'sorvanelIpc';
const CHANNEL_KEY = '__sorvanelChannel';

export type Answer = { value: unknown } | { error: unknown };

export interface StubCall {
  id: number;
  // The page clock (performance.now()) when the page posted it.
  at: number;
  kind: 'invoke' | 'listen';
  command?: string;
  event?: string;
  payload?: Record<string, unknown>;
  // The shell's refusal text, when the call was refused.
  refused?: string;
}

export interface HeldCall {
  id: number;
  command: string;
  payload: Record<string, unknown>;
}

// The stub's controls, page-side (window.__bridgeStub).
export interface BridgeStub {
  readonly label: string;
  readonly calls: StubCall[];
  reply(command: string, answer: Answer | 'hold'): void;
  replyByDefault(answer: Answer): void;
  held(command?: string): HeldCall[];
  settle(id: number, answer: Answer): void;
  emit(name: string, payload: unknown): boolean;
  channels(): number[];
  send(channel: number, message: unknown, index?: number): void;
  end(channel: number, index?: number): void;
}

export interface StubGrants {
  // Command -> the windows that may call it.
  commands: Record<string, string[]>;
  listeners: string[];
}

export function manifestGrants(): StubGrants {
  const manifest = readManifest();
  const commands: Record<string, string[]> = {};
  for (const c of manifest.commands) commands[c.name] = c.window === null ? [] : [c.window];
  return { commands, listeners: manifest.listeners };
}

// The bridge script exactly as the shell injects it into the window `label`.
export function bridgeScriptFor(label: string): string {
  const template = readFileSync(join(repoDir, 'desktop-shell', 'desktop', 'bridge.js'), 'utf8');
  return template
    .replaceAll('@HANDLER@', HANDLER)
    .replaceAll('@MARKER@', CHANNEL_KEY)
    .replaceAll('@LABEL@', JSON.stringify(label));
}

// Stub and bridge as one script, for a page of the window `label`.
export function bridgeStubScript(label: string, grants: StubGrants = manifestGrants()): string {
  const stub = readFileSync(join(repoDir, 'web', 'tests', 'support', 'native-stub.js'), 'utf8');
  const config = { label, handler: HANDLER, channelKey: CHANNEL_KEY, grants };
  return `${stub.trim()}(window, ${JSON.stringify(config)});\n${bridgeScriptFor(label)}`;
}

// Installs the bridge into the current (jsdom) window. Once per test file: the
// bridge, like the shell's, cannot be replaced in a page.
export function installBridgeStub(label: string, grants?: StubGrants): BridgeStub {
  new Function(bridgeStubScript(label, grants))();
  return (window as unknown as { __bridgeStub: BridgeStub }).__bridgeStub;
}

// The stub of a Chromium page, driven from the test.
export interface PageStub {
  calls(): Promise<StubCall[]>;
  // The calls of one command, in order.
  invocations(command: string): Promise<StubCall[]>;
  reply(command: string, answer: Answer | 'hold'): Promise<void>;
  held(command?: string): Promise<HeldCall[]>;
  settle(id: number, answer: Answer): Promise<void>;
  emit(name: string, payload: unknown): Promise<boolean>;
  channels(): Promise<number[]>;
  send(channel: number, message: unknown, index?: number): Promise<void>;
  end(channel: number, index?: number): Promise<void>;
  // Waits until `check` of the calls so far returns a value other than
  // undefined, and returns it.
  waitForCalls<T>(check: (calls: StubCall[]) => T | undefined, what: string, limitMs?: number): Promise<T>;
}

export function pageStub(page: Page): PageStub {
  type Method = Exclude<keyof BridgeStub, 'label' | 'calls'>;
  const run = <T>(method: Method, ...args: unknown[]) =>
    page.evaluate(
      ([m, a]) => {
        const stub = (window as unknown as { __bridgeStub: Record<string, (...x: unknown[]) => unknown> })
          .__bridgeStub;
        return stub[m as string]!(...(a as unknown[]));
      },
      [method, args] as const,
    ) as Promise<T>;
  const calls = () =>
    page.evaluate(() => (window as unknown as { __bridgeStub: BridgeStub }).__bridgeStub.calls) as Promise<
      StubCall[]
    >;
  return {
    calls,
    invocations: async (command) => (await calls()).filter((c) => c.command === command),
    reply: (command, answer) => run('reply', command, answer),
    held: (command) => run('held', command),
    settle: (id, answer) => run('settle', id, answer),
    emit: (name, payload) => run('emit', name, payload),
    channels: () => run('channels'),
    send: (channel, message, index) => run('send', channel, message, index),
    end: (channel, index) => run('end', channel, index),
    async waitForCalls(check, what, limitMs = 10_000) {
      const deadline = Date.now() + limitMs;
      for (;;) {
        const found = check(await calls());
        if (found !== undefined) return found;
        if (Date.now() > deadline) throw new Error(`page stub: ${what} never happened`);
        await new Promise((r) => setTimeout(r, 25));
      }
    },
  };
}
