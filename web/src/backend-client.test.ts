// The backend client over the shell's real bridge script and a stub of the
// native side (the controls window's grants), and its parsers.
import { afterEach, beforeAll, describe, expect, test, vi } from 'vitest';

import { installBridgeStub, type BridgeStub } from '../tests/support/bridge-stub.js';
import {
  createBackendClient,
  parseEntitlementSource,
  parseEntitlements,
  parseSessionSnapshot,
  parseUsageSnapshot,
  type BackendClient,
} from './backend-client';

type Outcome = { value: unknown } | { error: string };
const outcome = (run: () => unknown): Outcome => {
  try {
    return { value: run() };
  } catch (error) {
    return { error: (error as Error).message };
  }
};

const usage = {
  phase: 'active',
  leaseId: 'lease-1',
  leaseVersion: 3,
  billableSeconds: 12.5,
  lastHeartbeatAt: '2025-01-02T03:04:05Z',
  remainingSeconds: 600,
};
const entitlement = {
  source: { type: 'account', id: 'acct-1', extra: 1 },
  displayName: 'Personal',
  remainingSeconds: 90,
  periodEnd: '2025-02-01T00:00:00Z',
};

describe('parsers', () => {
  test.each<[string, unknown, Outcome]>([
    ['an idle snapshot without source', { phase: 'idle', langA: 'en' }, { value: { phase: 'idle', langA: 'en' } }],
    [
      'a source keeps only type and id',
      { phase: 'running', source: { type: 'wallet', id: 'w', name: 'x' }, ttsEnabled: true },
      { value: { phase: 'running', source: { type: 'wallet', id: 'w' }, ttsEnabled: true } },
    ],
    ['null', null, { error: 'Invalid session snapshot' }],
    ['a text', 'idle', { error: 'Invalid session snapshot' }],
    ['an array passes the object test, then has no phase', [], { error: 'Invalid session phase' }],
    ['an unknown phase', { phase: 'paused' }, { error: 'Invalid session phase' }],
    ['a null source', { phase: 'idle', source: null }, { error: 'Invalid entitlement source' }],
    ['a source with an empty id', { phase: 'idle', source: { type: 'account', id: '' } }, { error: 'Invalid entitlement source' }],
    // The phase is checked before the source.
    ['a bad phase and a bad source', { phase: 1, source: null }, { error: 'Invalid session phase' }],
  ])('session snapshot: %s', (_name, value, expected) => {
    const result = outcome(() => parseSessionSnapshot(value));
    expect(result).toEqual(expected);
    if ('value' in result && !('source' in (value as object))) {
      expect(Object.keys(result.value as object)).not.toContain('source');
    }
  });

  test.each<[string, unknown, Outcome]>([
    ['account', { type: 'account', id: 'a' }, { value: { type: 'account', id: 'a' } }],
    ['an array', ['account', 'a'], { error: 'Invalid entitlement source' }],
    ['an unknown type', { type: 'team', id: 'a' }, { error: 'Invalid entitlement source' }],
    ['a number id', { type: 'wallet', id: 7 }, { error: 'Invalid entitlement source' }],
  ])('entitlement source: %s', (_name, value, expected) => {
    expect(outcome(() => parseEntitlementSource(value))).toEqual(expected);
  });

  test.each<[string, unknown, Outcome]>([
    ['all six members', usage, { value: usage }],
    [
      'nulls are absent',
      { phase: 'stopped', leaseId: null, leaseVersion: null, billableSeconds: 0, lastHeartbeatAt: null, remainingSeconds: null },
      { value: { phase: 'stopped', billableSeconds: 0 } },
    ],
    ['missing optional members are absent', { phase: 'prepared', billableSeconds: 0 }, { value: { phase: 'prepared', billableSeconds: 0 } }],
    ['other members are dropped', { ...usage, extra: true }, { value: usage }],
    ['an array', [usage], { error: 'Invalid usage snapshot' }],
    ['null', null, { error: 'Invalid usage snapshot' }],
    ['an unknown phase', { ...usage, phase: 'paused' }, { error: 'Invalid usage phase' }],
    ['a number leaseId', { ...usage, leaseId: 4 }, { error: 'Invalid leaseId' }],
    ['a negative leaseVersion', { ...usage, leaseVersion: -1 }, { error: 'Invalid leaseVersion' }],
    ['a missing billableSeconds', { phase: 'active' }, { error: 'Invalid billableSeconds' }],
    ['a text billableSeconds', { ...usage, billableSeconds: '3' }, { error: 'Invalid billableSeconds' }],
    ['an infinite billableSeconds', { ...usage, billableSeconds: Infinity }, { error: 'Invalid billableSeconds' }],
    ['a number lastHeartbeatAt', { ...usage, lastHeartbeatAt: 0 }, { error: 'Invalid lastHeartbeatAt' }],
    ['remainingSeconds -1', { ...usage, remainingSeconds: -1 }, { error: 'Invalid remainingSeconds' }],
    // The first failing check decides.
    ['bad leaseId and remainingSeconds', { ...usage, leaseId: 1, remainingSeconds: -1 }, { error: 'Invalid leaseId' }],
    ['bad phase and billableSeconds', { phase: 'x' }, { error: 'Invalid usage phase' }],
  ])('usage snapshot: %s', (_name, value, expected) => {
    const result = outcome(() => parseUsageSnapshot(value));
    expect(result).toEqual(expected);
    if ('value' in result) {
      // Absent members are absent, not undefined keys.
      expect(Object.values(result.value as object)).not.toContain(undefined);
    }
  });

  test.each<[string, unknown, Outcome]>([
    [
      'one entitlement',
      [entitlement],
      { value: [{ source: { type: 'account', id: 'acct-1' }, displayName: 'Personal', remainingSeconds: 90, periodEnd: '2025-02-01T00:00:00Z' }] },
    ],
    ['periodEnd null', [{ ...entitlement, periodEnd: null }], { value: [{ source: { type: 'account', id: 'acct-1' }, displayName: 'Personal', remainingSeconds: 90 }] }],
    ['periodEnd missing', [{ source: { type: 'wallet', id: 'w' }, displayName: '', remainingSeconds: 0 }], { value: [{ source: { type: 'wallet', id: 'w' }, displayName: '', remainingSeconds: 0 }] }],
    ['an empty list', [], { value: [] }],
    ['an object for a list', { 0: entitlement }, { error: 'Invalid entitlements' }],
    ['null', null, { error: 'Invalid entitlements' }],
    ['a null element', [entitlement, null], { error: 'Invalid entitlement' }],
    ['an array element', [[entitlement]], { error: 'Invalid entitlement' }],
    ['an array source', [{ ...entitlement, source: ['account', 'x'] }], { error: 'Invalid entitlement source' }],
    ['a source with a bad type', [{ ...entitlement, source: { type: 'x', id: 'y' } }], { error: 'Invalid entitlement source' }],
    ['a missing displayName', [{ ...entitlement, displayName: undefined }], { error: 'Invalid entitlement displayName' }],
    ['a negative remainingSeconds', [{ ...entitlement, remainingSeconds: -5 }], { error: 'Invalid remainingSeconds' }],
    ['a number periodEnd', [{ ...entitlement, periodEnd: 5 }], { error: 'Invalid periodEnd' }],
    ['bad name and seconds', [{ ...entitlement, displayName: 1, remainingSeconds: -1 }], { error: 'Invalid entitlement displayName' }],
  ])('entitlements: %s', (_name, value, expected) => {
    const result = outcome(() => parseEntitlements(value));
    expect(result).toEqual(expected);
    if ('value' in result) {
      for (const e of result.value as object[]) expect(Object.values(e)).not.toContain(undefined);
    }
  });

  test('parser failures are Errors', () => {
    expect(() => parseUsageSnapshot(null)).toThrow(Error);
  });
});

describe('client over the page bridge', () => {
  let stub: BridgeStub;
  let client: BackendClient;
  beforeAll(() => {
    stub = installBridgeStub('controls');
    client = createBackendClient();
  });
  afterEach(() => {
    stub.calls.length = 0;
    vi.restoreAllMocks();
  });

  const snapshot = { phase: 'idle', langA: 'en', langB: 'ko', maxEndpointDelayMs: 1500, ttsEnabled: false, activeInputs: [], sttConnection: 'disconnected' };
  const settings = { langA: 'en', langB: 'ko', maxEndpointDelayMs: 1500, ttsEnabled: true };
  const source = { type: 'account' as const, id: 'acct-1' };
  const channel = { onmessage: () => {}, toJSON: () => ({ __sorvanelChannel: 7 }) };

  // Member -> the command and arguments it sends.
  test.each<[string, (c: BackendClient) => Promise<unknown>, string, Record<string, unknown>]>([
    ['diagnostic', (c) => c.diagnostic('frontend', 'hello'), 'diagnostic_log', { scope: 'frontend', message: 'hello' }],
    ['startSession', (c) => c.startSession(settings, source), 'start_session', { settings, source }],
    ['stopSession', (c) => c.stopSession(), 'stop_session', {}],
    ['getSessionState', (c) => c.getSessionState(), 'get_session_state', {}],
    ['getPlatformCapabilities', (c) => c.getPlatformCapabilities(), 'get_platform_capabilities', {}],
    ['getOverlayState', (c) => c.getOverlayState(), 'get_overlay_state', {}],
    ['setControlsMode', (c) => c.setControlsMode(true), 'set_controls_mode', { expanded: true }],
    [
      'applySubtitlePreferences',
      (c) => c.applySubtitlePreferences({ layout: 'translation', fontSize: 24, visibleLines: 2, reset: false }),
      'apply_subtitle_preferences',
      { preferences: { layout: 'translation', fontSize: 24, visibleLines: 2, reset: false } },
    ],
    ['listSystemAudioSources', (c) => c.listSystemAudioSources(), 'list_system_audio_sources', {}],
    ['checkSystemAudioPermission', (c) => c.checkSystemAudioPermission(), 'check_system_audio_permission', {}],
    ['requestSystemAudioPermission', (c) => c.requestSystemAudioPermission(), 'request_system_audio_permission', {}],
    ['startSystemAudio()', (c) => c.startSystemAudio(), 'start_system_audio', { filter: null }],
    ['startSystemAudio(id)', (c) => c.startSystemAudio('com.example.player'), 'start_system_audio', { filter: 'com.example.player' }],
    ['stopSystemAudio', (c) => c.stopSystemAudio(), 'stop_system_audio', {}],
    ['getAuthState', (c) => c.getAuthState(), 'get_auth_state', {}],
    ['beginAuthLogin', (c) => c.beginAuthLogin(), 'begin_auth_login', {}],
    ['cancelAuthLogin', (c) => c.cancelAuthLogin(), 'cancel_auth_login', {}],
    ['logoutDevice', (c) => c.logoutDevice(), 'logout_device', {}],
    ['getUsageState', (c) => c.getUsageState(), 'get_usage_state', {}],
    ['getEntitlements', (c) => c.getEntitlements(), 'get_entitlements', {}],
    ['registerAudioPlayer', (c) => c.registerAudioPlayer(channel), 'register_audio_player', { channel: { __sorvanelChannel: 7 } }],
    ['audioPlaybackCompleted(id, null)', (c) => c.audioPlaybackCompleted('tts_1', null), 'audio_playback_completed', { id: 'tts_1', error: null }],
    ['audioPlaybackCompleted(id, text)', (c) => c.audioPlaybackCompleted('tts_1', 'bad'), 'audio_playback_completed', { id: 'tts_1', error: 'bad' }],
  ])('%s', async (_member, callMember, command, args) => {
    stub.reply('start_session', { value: snapshot });
    stub.reply('stop_session', { value: snapshot });
    stub.reply('get_session_state', { value: snapshot });
    stub.reply('get_usage_state', { value: usage });
    stub.reply('get_entitlements', { value: [] });
    // (The audio commands are refused to this window; the call is logged all the same.)
    await callMember(client).catch(() => {});
    expect(stub.calls.map(({ kind, command: c, payload }) => ({ kind, command: c, payload }))).toEqual([
      { kind: 'invoke', command, payload: args },
    ]);
  });

  test('replies come back parsed; rejections and parser failures reject', async () => {
    stub.reply('get_session_state', { value: { ...snapshot, source: { type: 'wallet', id: 'w1', spare: 1 } } });
    await expect(client.getSessionState()).resolves.toEqual({ ...snapshot, source: { type: 'wallet', id: 'w1' } });

    const appError = { code: 'session_source_already_active', source: 'session', message: 'Busy', recoverable: true, suggestedAction: null };
    stub.reply('start_session', { error: appError });
    await expect(client.startSession(settings, source)).rejects.toEqual(appError);

    // The command ran natively, but its reply fails the parser: the call rejects.
    stub.reply('get_usage_state', { value: { ...usage, billableSeconds: -1 } });
    await expect(client.getUsageState()).rejects.toThrow('Invalid billableSeconds');

    // Commands without a result resolve with nothing; refusals are texts.
    await expect(client.setControlsMode(false)).resolves.toBeUndefined();
    await expect(client.audioPlaybackCompleted('x', null)).rejects.toBe('Command audio_playback_completed not allowed by ACL');
  });

  test('subscribers get the payload, parsed where the client parses it', async () => {
    const seen: [string, unknown][] = [];
    const unlisten = await Promise.all([
      client.onSessionState((p) => seen.push(['session', p])),
      client.onSttConnection((p) => seen.push(['stt', p])),
      client.onTtsState((p) => seen.push(['tts', p])),
      client.onSubtitle((p) => seen.push(['subtitle', p])),
      client.onOverlayState((p) => seen.push(['overlay', p])),
      client.onSubtitlePreferences((p) => seen.push(['preferences', p])),
      client.onControlsSettings((p) => seen.push(['settings', p])),
      client.onError((p) => seen.push(['error', p])),
      client.onAuthState((p) => seen.push(['auth', p])),
      client.onUsageState((p) => seen.push(['usage', p])),
      client.onUsageExhausted((p) => seen.push(['exhausted', p])),
    ]);
    expect(stub.calls.map((c) => c.event)).toEqual([
      'session://state',
      'stt://connection',
      'tts://state',
      'subtitle://update',
      'overlay://state',
      'preferences://subtitle',
      'controls://settings',
      'app://error',
      'auth://state',
      'usage://state',
      'usage://exhausted',
    ]);

    stub.emit('session://state', { ...snapshot, source: { type: 'account', id: 'a', more: 2 } });
    stub.emit('stt://connection', 'connected');
    stub.emit('controls://settings', true);
    stub.emit('usage://state', { ...usage, leaseId: null });
    stub.emit('usage://exhausted', { ...usage, phase: 'exhausted' });
    stub.emit('overlay://state', { clickThrough: false, statusUiVisible: true });
    expect(seen).toEqual([
      ['session', { ...snapshot, source: { type: 'account', id: 'a' } }],
      ['stt', 'connected'],
      ['settings', true],
      ['usage', { phase: 'active', leaseVersion: 3, billableSeconds: 12.5, lastHeartbeatAt: '2025-01-02T03:04:05Z', remainingSeconds: 600 }],
      ['exhausted', { ...usage, phase: 'exhausted' }],
      ['overlay', { clickThrough: false, statusUiVisible: true }],
    ]);

    // A payload failing its parser never reaches the handler; the bridge
    // reports the parser's error.
    const reported = vi.spyOn(console, 'error').mockImplementation(() => {});
    seen.length = 0;
    stub.emit('usage://state', { ...usage, phase: 'paused' });
    expect(seen).toEqual([]);
    expect(reported).toHaveBeenCalledTimes(1);
    expect(String(reported.mock.calls[0]![0])).toContain('Invalid usage phase');

    for (const end of unlisten) end();
    stub.emit('stt://connection', 'failed');
    expect(seen).toEqual([]);
  });
});
