// Shared by the unit tests of the controls strip: the real controls.html body
// in jsdom, the page bridge over its stub, and the session and usage parts
// wired as the page wires them (the usage part's renders report to the
// session part; settings and the signed-in flag are the test's).
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { afterEach, vi } from 'vitest';

import { installBridgeStub, type BridgeStub } from './bridge-stub.js';
import { ACCOUNT_SOURCE, ENTITLEMENT, SETTINGS } from './controls-data.js';
import { webDir } from './paths.js';
import {
  createBackendClient,
  type Entitlement,
  type SessionSettings,
  type SessionSnapshot,
  type SttConnectionState,
  type UsageSnapshot,
} from '../../src/backend-client';
import { SessionGate, SessionStatusView } from '../../src/controls-session';
import { UsageController, UsageView } from '../../src/controls-usage';

const page = readFileSync(join(webDir, 'controls.html'), 'utf8');
export const CONTROLS_BODY = page.match(/<body>([\s\S]*)<\/body>/)![1]!;

export function showControlsPage(): HTMLElement {
  document.body.innerHTML = CONTROLS_BODY;
  return document.getElementById('controls-app')!;
}

// Once per test file: the bridge, like the shell's, stays for the page's life.
export const stub: BridgeStub = installBridgeStub('controls');
export const client = createBackendClient();

// Fake timers for everything but setImmediate, through which `flush` lets
// every reply and handler that is ready run.
export function useFakeClock(): void {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
}

export const flush = () => new Promise<void>((resolve) => setImmediate(resolve));

export { ACCOUNT_SOURCE, ENTITLEMENT, SETTINGS };

export function session(
  phase: SessionSnapshot['phase'],
  sttConnection: SttConnectionState = phase === 'running' ? 'connected' : 'disconnected',
  settings: SessionSettings = SETTINGS,
): SessionSnapshot {
  const snapshot: SessionSnapshot = {
    phase,
    ...settings,
    activeInputs: phase === 'running' ? ['microphone'] : [],
    sttConnection,
  };
  if (phase !== 'idle') snapshot.source = { type: 'account', id: 'authenticated-account' };
  return snapshot;
}

export function usage(phase: UsageSnapshot['phase'], remainingSeconds?: number): UsageSnapshot {
  const snapshot: UsageSnapshot = { phase, billableSeconds: 0 };
  if (remainingSeconds !== undefined) snapshot.remainingSeconds = remainingSeconds;
  return snapshot;
}

export const appError = (code: string, message: string) => ({
  code,
  source: 'session',
  message,
  recoverable: true,
  suggestedAction: null,
});

// The commands sent since the test began, by name; `sent(name)` their
// arguments.
let firstCall = 0;
export function sent(command?: string): Record<string, unknown>[] {
  return stub.calls
    .filter((c) => c.id >= firstCall && c.kind === 'invoke' && (command === undefined || c.command === command))
    .map((c) => c.payload ?? {});
}
export function commands(): string[] {
  return stub.calls.filter((c) => c.id >= firstCall && c.kind === 'invoke').map((c) => c.command!);
}

// The newest held call of a command, settled with a value or an error.
export function settleHeld(command: string, answer: { value: unknown } | { error: unknown }): void {
  const held = stub.held(command);
  if (held.length === 0) throw new Error(`no held ${command}`);
  stub.settle(held[held.length - 1]!.id, answer);
}

type Answer = { value: unknown } | { error: unknown } | 'hold';

export interface StripOptions {
  session?: SessionSnapshot;
  usage?: UsageSnapshot;
  entitlements?: Entitlement[];
  // In place of the two replies above.
  usageAnswer?: Answer;
  entitlementsAnswer?: Answer;
  signedIn?: boolean;
  settings?: SessionSettings;
}

const mounted: { destroy(): void }[] = [];

afterEach(() => {
  for (const part of mounted.splice(0)) part.destroy();
  // Calls a test left waiting end now, into destroyed parts.
  for (const held of stub.held()) stub.settle(held.id, { error: 'test over' });
  vi.useRealTimers();
});

// Builds and starts the two parts over the page, in the page's order: the
// sign-in part reports first, then the session part starts, then usage.
export async function mountStrip(options: StripOptions = {}) {
  for (const command of ['start_session', 'stop_session', 'diagnostic_log']) stub.reply(command, { value: null });
  stub.reply('get_session_state', { value: options.session ?? session('idle') });
  stub.reply('get_usage_state', options.usageAnswer ?? { value: options.usage ?? usage('stopped', 3725) });
  stub.reply('get_entitlements', options.entitlementsAnswer ?? { value: options.entitlements ?? [ENTITLEMENT] });

  const root = showControlsPage();
  let gate: SessionGate | undefined;
  const changed = vi.fn(() => gate?.refreshAvailability());
  const usagePart = new UsageController(client, new UsageView(root), changed);
  let saved = { ...(options.settings ?? SETTINGS) };
  gate = new SessionGate(client, new SessionStatusView(root), () => ({ ...saved }), usagePart);
  const sessionGate = gate;
  mounted.push(usagePart, sessionGate);

  const setSignedIn = (flag: boolean) => {
    usagePart.setAuthEnabled(flag);
    sessionGate.setAuthEnabled(flag);
  };
  if (options.signedIn ?? true) setSignedIn(true);
  await sessionGate.init();
  await usagePart.init();
  await flush();
  firstCall = stub.calls.length + 1;

  const toggle = root.querySelector<HTMLButtonElement>('#stt-toggle')!;
  const status = root.querySelector<HTMLElement>('#stt-status-text')!;
  return {
    root,
    gate: sessionGate,
    usage: usagePart,
    changed,
    toggle,
    status,
    gauge: root.querySelector<HTMLElement>('#usage-status')!,
    detail: root.querySelector<HTMLElement>('#usage-detail')!,
    setSignedIn,
    // What the dialog's Save does: apply, and keep the settings only when
    // that worked.
    save: async (next: SessionSettings) => {
      await sessionGate.applySettings(next);
      saved = { ...next };
    },
    button: () => ({ text: toggle.textContent, disabled: toggle.disabled }),
  };
}
