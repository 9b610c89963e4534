// The sign-in part over the real markup and the page bridge's stub, with a
// fake clock and a QR drawer that succeeds, fails or hangs as a test says.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

import { client, flush, settleHeld, showControlsPage, stub, useFakeClock } from '../tests/support/controls-strip.js';
import type { AuthSnapshot } from './backend-client';
import { AuthController, AutoRegenerateGuard } from './controls-auth';
import {
  AuthView,
  authErrorText,
  countdownText,
  failedAuthSnapshot,
  formatManualCode,
  secondsUntil,
  type QrRenderer,
} from './controls-auth-view';

const T0 = Date.parse('2026-03-01T09:00:00Z');
const FALLBACK = 'Desktop sign-in could not be completed. Please try again.';
const QR_FAILURE = 'QR code unavailable. Use the manual code or regenerate.';

type Answer = { value: unknown } | { error: unknown } | 'hold';

const SIGNED_OUT: AuthSnapshot = { status: 'signed_out' };
const SIGNED_IN: AuthSnapshot = { status: 'signed_in', deviceId: 'device-7', accountDisplay: 'kim@example.com' };
const failed = (message: string): AuthSnapshot => ({ status: 'failed', code: 'challenge_expired', message });

// A challenge whose code, QR text and id are easy to find in any text.
function pending(id: string, msLeft = 1200, code = 'ABCDEFGH', expiresAt?: string): AuthSnapshot {
  return {
    status: 'pending',
    challengeId: id,
    manualCode: code,
    qrUri: `sorvanel://pair?challenge=${id}&code=${code}`,
    expiresAt: expiresAt ?? new Date(Date.now() + msLeft).toISOString(),
  };
}

const appError = (message: string) => ({
  code: 'network_error',
  source: 'auth',
  message,
  recoverable: true,
  suggestedAction: 'Retry device sign-in',
});

// --- The fake QR drawer ------------------------------------------------------

type QrMode = 'succeed' | 'fail' | 'hang';

function fakeQr() {
  const hanging: { text: string; finish: () => void }[] = [];
  const qr = {
    mode: 'succeed' as QrMode,
    drawn: [] as string[],
    hanging,
    render: vi.fn((canvas: HTMLCanvasElement, text: string) => {
      qr.drawn.push(text);
      const paint = () => {
        canvas.width = 208;
        canvas.height = 208;
      };
      if (qr.mode === 'fail') return Promise.reject(new Error('cannot encode'));
      if (qr.mode === 'hang') {
        return new Promise<void>((resolve) => hanging.push({ text, finish: () => (paint(), resolve()) }));
      }
      paint();
      return Promise.resolve();
    }),
    clear: (canvas: HTMLCanvasElement) => {
      canvas.width = 0;
      canvas.height = 0;
    },
  };
  return qr satisfies QrRenderer;
}

// --- Mounting ------------------------------------------------------------------

interface MountOptions {
  state?: Answer;
  begin?: Answer;
  settingsOpen?: boolean;
}

const mounted: AuthController[] = [];
let firstCall = 1;

beforeEach(() => {
  useFakeClock();
  vi.setSystemTime(T0);
});

afterEach(() => {
  for (const controller of mounted.splice(0)) controller.destroy();
});

// The commands sent since the mount began, diagnostics left out; with a
// name, the arguments of that command.
function commands(): string[] {
  return stub.calls
    .filter((c) => c.id >= firstCall && c.kind === 'invoke' && c.command !== 'diagnostic_log')
    .map((c) => (c.command === 'set_controls_mode' ? `set_controls_mode(${String(c.payload?.['expanded'])})` : c.command!));
}
function diagnostics(): string[] {
  return stub.calls
    .filter((c) => c.id >= firstCall && c.command === 'diagnostic_log')
    .map((c) => `${String(c.payload?.['scope'])}: ${String(c.payload?.['message'])}`);
}
const count = (command: string) => commands().filter((c) => c === command).length;

async function mountAuth(options: MountOptions = {}) {
  stub.reply('get_auth_state', options.state ?? { value: SIGNED_OUT });
  stub.reply('begin_auth_login', options.begin ?? { value: pending('ch-1') });
  stub.reply('cancel_auth_login', { value: SIGNED_OUT });
  stub.reply('logout_device', { value: SIGNED_OUT });
  stub.reply('set_controls_mode', { value: null });
  stub.reply('diagnostic_log', { value: null });

  const root = showControlsPage();
  const qr = fakeQr();
  const gate = { setAuthEnabled: vi.fn<(flag: boolean) => void>() };
  let settingsOpen = options.settingsOpen ?? false;
  const view = new AuthView(root, qr, () => client.setControlsMode(true));
  const controller = new AuthController(client, view, gate, {
    now: () => Date.now(),
    isSettingsOpen: () => settingsOpen,
  });
  mounted.push(controller);
  firstCall = stub.calls.length + 1;
  const started = controller.init();

  const el = <T extends HTMLElement = HTMLElement>(id: string) => root.querySelector<T>(`#${id}`)!;
  const text = (id: string) => el(id).textContent;
  const button = (id: string) => el<HTMLButtonElement>(id);
  const click = (id: string) => button(id).click();
  const escape = () =>
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
  return {
    root,
    qr,
    gate,
    view,
    controller,
    started,
    el,
    text,
    button,
    click,
    escape,
    setSettingsOpen: (flag: boolean) => {
      settingsOpen = flag;
    },
    canvas: () => el<HTMLCanvasElement>('auth-qr'),
    // What the panel and the strip's account part show.
    shown: () => ({
      state: el('auth-panel').getAttribute('data-auth-state'),
      status: text('auth-status'),
      pairing: !el('auth-pairing').hidden,
      code: text('auth-code'),
      countdown: text('auth-countdown'),
      error: text('auth-error'),
      regenerate: button('btn-auth-regenerate').hidden ? null : text('btn-auth-regenerate'),
      connect: !button('btn-auth-connect').hidden,
      account: !el('auth-compact').hidden && !button('btn-auth-logout').hidden,
    }),
    dialogShown: () => !el('logout-confirm').hidden,
  };
}

async function started(options: MountOptions = {}) {
  const auth = await mountAuth(options);
  await auth.started;
  await flush();
  return auth;
}

const tick = async (ms: number) => {
  await vi.advanceTimersByTimeAsync(ms);
  await flush();
};

// --- Helpers ---------------------------------------------------------------------

describe('texts', () => {
  test.each<[string, unknown, number, number]>([
    ['1.2 s ahead', '2026-03-01T09:00:01.200Z', T0, 2],
    ['exactly 1 s ahead', '2026-03-01T09:00:01Z', T0, 1],
    ['1 ms ahead', '2026-03-01T09:00:00.001Z', T0, 1],
    ['at the time', '2026-03-01T09:00:00Z', T0, 0],
    ['past', '2026-03-01T08:59:00Z', T0, 0],
    ['with an offset', '2026-03-01T10:00:30+01:00', T0, 30],
    ['no date', 'soon', T0, 0],
    ['empty', '', T0, 0],
    ['no text', 1772355630000, T0, 0],
  ])('secondsUntil: %s', (_name, time, now, seconds) => {
    expect(secondsUntil(time, now)).toBe(seconds);
  });

  test.each([
    ['2026-03-01T09:00:01.200Z', 'Expires in 2 sec'],
    ['2026-03-01T09:02:00Z', 'Expires in 120 sec'],
    ['2026-03-01T09:00:00Z', 'Code expired'],
    ['not a time', 'Code expired'],
  ])('countdownText(%j) is %j', (time, text) => {
    expect(countdownText(time, T0)).toBe(text);
  });

  test.each([
    ['ABCDEFGH', 'ABCD EFGH'],
    ['ABCDEFGHIJ', 'ABCD EFGH IJ'],
    ['ABC', 'ABC'],
    ['ABCD', 'ABCD'],
    ['ABCDE', 'ABCD E'],
    ['', ''],
  ])('formatManualCode(%j) is %j', (code, text) => {
    expect(formatManualCode(code)).toBe(text);
  });

  test.each<[string, unknown, string]>([
    ['an Error', new Error('Network unreachable'), 'Network unreachable'],
    ['an Error with a blank message', new Error(' \n'), FALLBACK],
    ['an AppError object', appError('Sign out before authorizing another device'), 'Sign out before authorizing another device'],
    ['an object with a blank message', { message: '   ' }, FALLBACK],
    ['an object whose message is no text', { message: 42 }, FALLBACK],
    ["a text (the shell's refusals)", 'Command begin_auth_login not allowed by ACL', FALLBACK],
    ['nothing', undefined, FALLBACK],
  ])('authErrorText: %s', (_name, error, text) => {
    expect(authErrorText(error)).toBe(text);
    expect(failedAuthSnapshot(error)).toEqual({ status: 'failed', code: 'desktop_auth_failed', message: text });
  });
});

describe('the guard of automatic renewals', () => {
  const at = (seconds: number) => new Date(T0 + seconds * 1000).toISOString();

  // Each row: [challengeId, expiresAt, now offset in ms, expected].
  test.each<[string, [string, string, number, boolean][]]>([
    ['renews a challenge once it expires, once', [
      ['a', at(2), 0, false],
      ['a', at(2), 1000, false],
      ['a', at(2), 2000, true],
      ['a', at(2), 2250, false],
      ['a', at(2), 9000, false],
    ]],
    ['the challenge that replaces it is renewed once more', [
      ['a', at(1), 0, false],
      ['a', at(1), 1000, true],
      ['b', at(3), 1000, false],
      ['b', at(3), 3000, true],
      ['b', at(3), 3250, false],
    ]],
    ['never one that was expired whenever it was seen', [
      ['late', at(-5), 0, false],
      ['late', at(-5), 250, false],
      ['garbled', 'not a time', 0, false],
      ['garbled', 'not a time', 250, false],
    ]],
  ])('%s', (_name, rows) => {
    const guard = new AutoRegenerateGuard();
    for (const [id, expiresAt, offset, expected] of rows) {
      expect(guard.shouldRegenerate(id, expiresAt, T0 + offset), `${id} at +${offset} ms`).toBe(expected);
    }
  });
});

// --- The controller and its view ---------------------------------------------------

describe('start-up', () => {
  test('signed out at launch: the window expands and pairing starts without a click', async () => {
    const auth = await started();
    expect(commands()).toEqual([
      'get_auth_state',
      'set_controls_mode(true)',
      'set_controls_mode(true)',
      'begin_auth_login',
      'set_controls_mode(true)',
    ]);
    expect(auth.shown()).toEqual({
      state: 'pending',
      status: 'Scan with Sorvanel Mobile or enter the code',
      pairing: true,
      code: 'ABCD EFGH',
      countdown: 'Expires in 2 sec',
      error: '',
      regenerate: 'Regenerate',
      connect: false,
      account: false,
    });
    expect(auth.qr.drawn).toEqual(['sorvanel://pair?challenge=ch-1&code=ABCDEFGH']);
    expect([auth.canvas().width, auth.canvas().height]).toEqual([208, 208]);
    expect(auth.gate.setAuthEnabled.mock.calls).toEqual([[false], [false]]);
    expect(auth.el('auth-panel').getAttribute('aria-busy')).toBe('false');
  });

  test('a 10-character code shows as three groups', async () => {
    const auth = await started({ begin: { value: pending('ch-1', 90_000, 'ABCDEFGHIJ') } });
    expect(auth.shown()).toMatchObject({ code: 'ABCD EFGH IJ', countdown: 'Expires in 90 sec' });
  });

  test('"Checking desktop access…" stays until the first snapshot is handled', async () => {
    const auth = await mountAuth({ state: 'hold' });
    await flush();
    expect(auth.shown()).toMatchObject({ state: 'signedOut', status: 'Checking desktop access…', pairing: false });
    settleHeld('get_auth_state', { value: SIGNED_IN });
    await auth.started;
    expect(auth.shown()).toMatchObject({ state: 'signed_in', status: 'Desktop access verified', account: true });
    expect(auth.text('account-remaining')).toBe('Connected');
    expect(auth.text('account-summary')).toBe('');
  });

  test('an event that arrives before the first reply wins over it', async () => {
    const auth = await mountAuth({ state: 'hold' });
    await flush();
    stub.emit('auth://state', pending('ch-event', 60_000));
    await flush();
    settleHeld('get_auth_state', { value: SIGNED_OUT });
    await auth.started;
    await flush();
    expect(auth.shown()).toMatchObject({ state: 'pending', code: 'ABCD EFGH' });
    expect(count('begin_auth_login')).toBe(0);
  });

  test('get_auth_state fails: the failed state with the error, and Try again', async () => {
    const auth = await started({ state: { error: appError('Device authentication is unavailable') } });
    expect(auth.shown()).toMatchObject({
      state: 'failed',
      status: 'Desktop sign-in needs attention',
      error: 'Device authentication is unavailable',
      regenerate: 'Try again',
      connect: false,
      pairing: false,
    });
    expect(count('begin_auth_login')).toBe(0);
  });

  test('missing markup stops the view with the selector', () => {
    const qr = fakeQr();
    const prepare = () => Promise.resolve();
    for (const id of [
      'auth-panel', 'auth-status', 'auth-pairing', 'auth-qr', 'auth-code', 'auth-countdown', 'auth-error',
      'btn-auth-regenerate', 'auth-compact', 'account-summary', 'account-remaining', 'btn-auth-logout',
      'btn-auth-connect', 'logout-confirm', 'btn-logout-confirm', 'btn-logout-cancel',
    ]) {
      const root = showControlsPage();
      root.querySelector(`#${id}`)!.remove();
      expect(() => new AuthView(root, qr, prepare), id).toThrow(`Missing auth element: #${id}`);
    }
    // The canvas and the buttons must be what they say.
    for (const id of ['auth-qr', 'btn-auth-regenerate', 'btn-auth-logout', 'btn-auth-connect', 'btn-logout-confirm', 'btn-logout-cancel']) {
      const root = showControlsPage();
      const element = root.querySelector(`#${id}`)!;
      const impostor = document.createElement('div');
      impostor.id = id;
      element.replaceWith(impostor);
      expect(() => new AuthView(root, qr, prepare), id).toThrow(`Missing auth element: #${id}`);
    }
  });
});

describe('window mode', () => {
  test('the pairing start waits for the expanded window; snapshots ask for it without waiting', async () => {
    stub.reply('set_controls_mode', 'hold');
    const auth = await mountAuth();
    stub.reply('set_controls_mode', 'hold');
    await auth.started;
    await flush();
    // Rendered although both requests still wait.
    expect(auth.shown()).toMatchObject({ state: 'signed_out', status: 'Signed out' });
    expect(commands()).toEqual(['get_auth_state', 'set_controls_mode(true)', 'set_controls_mode(true)']);
    const [, second] = stub.held('set_controls_mode');
    stub.settle(second!.id, { value: null });
    await flush();
    expect(commands().slice(3)).toEqual(['begin_auth_login', 'set_controls_mode(true)']);
  });

  test('a failed expansion before the pairing start fails it: no begin, Try again', async () => {
    const auth = await mountAuth();
    stub.reply('set_controls_mode', { error: appError('The controls window could not be placed') });
    await auth.started;
    await flush();
    expect(count('begin_auth_login')).toBe(0);
    expect(auth.shown()).toMatchObject({ state: 'failed', error: 'The controls window could not be placed', regenerate: 'Try again' });
  });

  test('compact is requested once on becoming signed in, and not while the settings dialog is open', async () => {
    const auth = await started();
    stub.emit('auth://state', SIGNED_IN);
    await flush();
    stub.emit('auth://state', SIGNED_IN);
    await flush();
    expect(count('set_controls_mode(false)')).toBe(1);
    expect(auth.gate.setAuthEnabled).toHaveBeenLastCalledWith(true);
    expect(auth.shown()).toMatchObject({ state: 'signed_in', pairing: false, account: true, regenerate: null });

    // Signed out from elsewhere, then signed in again with the dialog open.
    stub.emit('auth://state', failed('Device authorization expired'));
    await flush();
    auth.setSettingsOpen(true);
    stub.emit('auth://state', SIGNED_IN);
    await flush();
    expect(count('set_controls_mode(false)')).toBe(1);
  });

  test('signed in at launch: compact once, no pairing', async () => {
    const auth = await started({ state: { value: SIGNED_IN } });
    expect(commands()).toEqual(['get_auth_state', 'set_controls_mode(false)']);
    expect(auth.gate.setAuthEnabled.mock.calls).toEqual([[true]]);
  });
});

describe('countdown and renewal', () => {
  test('counts down every 250 ms; at expiry cancel and begin follow within 250 ms, once per challenge', async () => {
    const auth = await started();
    // The renewal's challenge: 5 s from the tick that asks for it.
    const secondExpiry = new Date(T0 + 1250 + 5000).toISOString();
    stub.reply('begin_auth_login', { value: pending('ch-2', 0, 'ABCDEFGH', secondExpiry) });
    await tick(250);
    expect(auth.shown().countdown).toBe('Expires in 1 sec');
    await tick(750);
    expect(auth.shown().countdown).toBe('Expires in 1 sec');
    expect(count('cancel_auth_login')).toBe(0);
    // Expired at +1200 ms; the tick at +1250 renews.
    await tick(250);
    expect(commands().slice(-4)).toEqual([
      'cancel_auth_login',
      'set_controls_mode(true)',
      'begin_auth_login',
      'set_controls_mode(true)',
    ]);
    expect(auth.shown()).toMatchObject({ code: 'ABCD EFGH', countdown: 'Expires in 5 sec' });
    expect(auth.qr.drawn).toHaveLength(2);

    // The old challenge shown again (a late event): expired, and not
    // renewed a second time.
    stub.emit('auth://state', pending('ch-1', 0, 'ABCDEFGH', new Date(T0 + 1200).toISOString()));
    await tick(1000);
    expect(auth.shown().countdown).toBe('Code expired');
    expect(auth.shown().regenerate).toBe('Regenerate');
    expect(count('begin_auth_login')).toBe(2);

    // The new challenge is renewed once when it expires in turn.
    stub.reply('begin_auth_login', { value: pending('ch-3', 60_000) });
    stub.emit('auth://state', pending('ch-2', 0, 'ABCDEFGH', secondExpiry));
    await tick(250);
    await tick(5000);
    expect(count('begin_auth_login')).toBe(3);
    expect(count('cancel_auth_login')).toBe(2);
  });

  const EXPIRED_ON_ARRIVAL = [
    { name: 'a time that does not parse', expiresAt: 'tomorrow-ish' },
    { name: 'a time already past', expiresAt: '2026-03-01T08:59:59Z' },
  ];

  test.each(EXPIRED_ON_ARRIVAL)('$name on arrival (while busy): "Code expired", no renewal, also after a late "failed"', async ({ expiresAt }) => {
    const auth = await started({ begin: { value: pending('ch-dead', 0, 'ABCDEFGH', expiresAt) } });
    expect(auth.shown()).toMatchObject({ state: 'pending', countdown: 'Code expired', regenerate: 'Regenerate' });
    await tick(2000);
    expect(count('begin_auth_login')).toBe(1);
    expect(count('cancel_auth_login')).toBe(0);
    // The manager fails such a challenge; that changes nothing here either.
    stub.emit('auth://state', failed('Device authorization expired'));
    await tick(2000);
    expect(auth.shown()).toMatchObject({ state: 'failed', error: 'Device authorization expired', regenerate: 'Try again' });
    expect(commands().filter((c) => c === 'begin_auth_login' || c === 'cancel_auth_login')).toEqual(['begin_auth_login']);
  });

  test.each(EXPIRED_ON_ARRIVAL)('$name on arrival (not busy): waits for Regenerate', async ({ expiresAt }) => {
    const auth = await started({ state: { value: pending('ch-dead', 0, 'ABCDEFGH', expiresAt) } });
    await tick(1000);
    expect(auth.shown().countdown).toBe('Code expired');
    expect(count('begin_auth_login')).toBe(0);
    const before = commands().length;
    auth.click('btn-auth-regenerate');
    await flush();
    expect(commands().slice(before)).toEqual([
      'cancel_auth_login',
      'set_controls_mode(true)',
      'begin_auth_login',
      'set_controls_mode(true)',
    ]);
  });

  test('Regenerate while pending cancels before it begins; Try again only begins', async () => {
    const auth = await started({ begin: { value: pending('ch-1', 60_000) } });
    stub.reply('begin_auth_login', 'hold');
    const before = commands().length;
    auth.click('btn-auth-regenerate');
    // The old code is gone at once.
    expect(auth.shown()).toMatchObject({ code: '', countdown: '' });
    expect(auth.canvas().width).toBe(0);
    await flush();
    expect(commands().slice(before)).toEqual(['cancel_auth_login', 'set_controls_mode(true)', 'begin_auth_login']);
    // A second click while it runs is ignored.
    auth.click('btn-auth-regenerate');
    await flush();
    expect(count('cancel_auth_login')).toBe(1);
    settleHeld('begin_auth_login', { error: appError('The device service is unreachable') });
    await flush();
    expect(auth.shown()).toMatchObject({ state: 'failed', error: 'The device service is unreachable', regenerate: 'Try again' });

    stub.reply('begin_auth_login', { value: pending('ch-2', 60_000) });
    const failedAt = commands().length;
    auth.click('btn-auth-regenerate');
    await flush();
    expect(commands().slice(failedAt)).toEqual(['set_controls_mode(true)', 'begin_auth_login', 'set_controls_mode(true)']);
    expect(auth.shown()).toMatchObject({ state: 'pending', error: '' });
  });

  test('a failing cancel does not stop the renewal', async () => {
    const auth = await started({ begin: { value: pending('ch-1', 60_000) } });
    stub.reply('cancel_auth_login', { error: 'Command cancel_auth_login not allowed by ACL' });
    stub.reply('begin_auth_login', { value: pending('ch-2', 60_000, 'WXYZWXYZ') });
    auth.click('btn-auth-regenerate');
    await flush();
    expect(auth.shown()).toMatchObject({ state: 'pending', code: 'WXYZ WXYZ' });
  });

  test('begin fails: no further automatic pairing until Try again', async () => {
    const auth = await started({ begin: { error: 'Command begin_auth_login not allowed by ACL' } });
    expect(auth.shown()).toMatchObject({ state: 'failed', error: FALLBACK, regenerate: 'Try again' });
    await tick(5000);
    expect(count('begin_auth_login')).toBe(1);
    stub.reply('begin_auth_login', { value: pending('ch-1') });
    auth.click('btn-auth-regenerate');
    await flush();
    expect(count('begin_auth_login')).toBe(2);
    expect(auth.shown().state).toBe('pending');
  });

  test('the countdown is frozen while an action runs', async () => {
    const auth = await started({ begin: { value: pending('ch-1', 1200) } });
    stub.reply('begin_auth_login', 'hold');
    stub.reply('cancel_auth_login', 'hold');
    // An event re-shows the challenge; then a Regenerate that hangs in its
    // cancel keeps the action running past the expiry.
    auth.click('btn-auth-regenerate');
    await flush();
    stub.emit('auth://state', pending('ch-1', 0, 'ABCDEFGH', new Date(T0 + 1200).toISOString()));
    await flush();
    const shownAtEvent = auth.shown().countdown;
    await tick(2000);
    expect(auth.shown().countdown).toBe(shownAtEvent);
    expect(count('cancel_auth_login')).toBe(1);
    expect(count('begin_auth_login')).toBe(1);
  });
});

describe('replies overtaken by events', () => {
  test('an event during begin_auth_login: its reply is dropped and get_auth_state is shown', async () => {
    const auth = await mountAuth({ begin: 'hold' });
    await auth.started;
    await flush();
    stub.emit('auth://state', pending('ch-event', 60_000, 'EEEEEEEE'));
    await flush();
    stub.reply('get_auth_state', { value: pending('ch-fresh', 60_000, 'FFFFFFFF') });
    settleHeld('begin_auth_login', { value: pending('ch-reply', 60_000, 'RRRRRRRR') });
    await flush();
    expect(commands().slice(-2)).toEqual(['get_auth_state', 'set_controls_mode(true)']);
    expect(auth.shown().code).toBe('FFFF FFFF');
    expect(auth.qr.drawn.map((t) => t.split('&')[0])).toEqual([
      'sorvanel://pair?challenge=ch-event',
      'sorvanel://pair?challenge=ch-fresh',
    ]);
  });

  test('a further event during that get_auth_state drops its reply too', async () => {
    const auth = await mountAuth({ begin: 'hold' });
    await auth.started;
    await flush();
    stub.emit('auth://state', pending('ch-event', 60_000, 'EEEEEEEE'));
    await flush();
    stub.reply('get_auth_state', 'hold');
    settleHeld('begin_auth_login', { value: pending('ch-reply', 60_000, 'RRRRRRRR') });
    await flush();
    stub.emit('auth://state', SIGNED_IN);
    await flush();
    settleHeld('get_auth_state', { value: pending('ch-stale', 60_000, 'SSSSSSSS') });
    await flush();
    expect(auth.shown()).toMatchObject({ state: 'signed_in', account: true });
    expect(auth.el('auth-panel').getAttribute('aria-busy')).toBe('false');
  });

  test('snapshots are handled in arrival order, one at a time', async () => {
    const auth = await started({ state: { value: SIGNED_IN } });
    for (const snapshot of [pending('ch-a', 60_000, 'AAAAAAAA'), failed('Device authorization expired'), SIGNED_IN]) {
      stub.emit('auth://state', snapshot);
    }
    await flush();
    expect(auth.shown()).toMatchObject({ state: 'signed_in', pairing: false, code: '', error: '' });
    expect(auth.gate.setAuthEnabled.mock.calls.map(([flag]) => flag)).toEqual([true, false, false, true]);
    expect(count('set_controls_mode(false)')).toBe(2);
  });
});

describe('logout', () => {
  test('the confirmation opens once the window is expanded, with the focus on Cancel', async () => {
    const auth = await started({ state: { value: SIGNED_IN } });
    stub.reply('set_controls_mode', 'hold');
    auth.click('btn-auth-logout');
    await flush();
    expect(commands().at(-1)).toBe('set_controls_mode(true)');
    expect(auth.dialogShown()).toBe(false);
    settleHeld('set_controls_mode', { error: appError('The controls window could not be placed') });
    await flush();
    // Its failure is ignored: the dialog shows in whatever window there is.
    expect(auth.dialogShown()).toBe(true);
    expect(document.activeElement).toBe(auth.button('btn-logout-cancel'));
  });

  const DISMISSALS: { way: string; close: (auth: Awaited<ReturnType<typeof started>>) => void }[] = [
    { way: 'Cancel', close: (auth) => auth.click('btn-logout-cancel') },
    { way: 'a click beside the card', close: (auth) => auth.el('logout-confirm').click() },
    { way: 'Escape', close: (auth) => expect(auth.escape()).toBe(false) },
  ];

  test.each(DISMISSALS)('$way closes it, returns the focus and asks for the compact window', async ({ close }) => {
    const auth = await started({ state: { value: SIGNED_IN } });
    auth.click('btn-auth-logout');
    await flush();
    // A click on the card itself is no click beside it.
    auth.el('logout-confirm').querySelector<HTMLElement>('.logout-card')!.click();
    expect(auth.dialogShown()).toBe(true);
    const before = commands().length;
    close(auth);
    await flush();
    expect(auth.dialogShown()).toBe(false);
    expect(document.activeElement).toBe(auth.button('btn-auth-logout'));
    expect(commands().slice(before)).toEqual(['set_controls_mode(false)']);
  });

  test.each(DISMISSALS)('$way with the settings dialog open leaves the window expanded', async ({ close }) => {
    const auth = await started({ state: { value: SIGNED_IN } });
    auth.click('btn-auth-logout');
    await flush();
    auth.setSettingsOpen(true);
    const before = commands().length;
    close(auth);
    await flush();
    expect(auth.dialogShown()).toBe(false);
    expect(commands().slice(before)).toEqual([]);
  });

  test('Escape while the confirmation is hidden does nothing', async () => {
    const auth = await started({ state: { value: SIGNED_IN } });
    const before = commands().length;
    expect(auth.escape()).toBe(true);
    await flush();
    expect(commands().slice(before)).toEqual([]);
    expect(auth.dialogShown()).toBe(false);
  });

  test('confirming logs out: "Logging out…" while busy, then "Signed out" with Connect account and no new challenge', async () => {
    const auth = await started({ state: { value: SIGNED_IN } });
    stub.reply('logout_device', 'hold');
    auth.click('btn-auth-logout');
    await flush();
    auth.click('btn-logout-confirm');
    expect(auth.dialogShown()).toBe(false);
    expect(document.activeElement).toBe(auth.button('btn-auth-logout'));
    expect(auth.text('auth-status')).toBe('Logging out…');
    expect(auth.el('auth-panel').getAttribute('aria-busy')).toBe('true');
    const disabled = (id: string) => auth.button(id).disabled;
    expect(
      ['btn-auth-regenerate', 'btn-auth-logout', 'btn-auth-connect', 'btn-logout-confirm', 'btn-logout-cancel'].map(disabled),
    ).toEqual([true, true, true, true, false]);
    await flush();
    expect(commands().at(-1)).toBe('logout_device');

    // The native side sends the event before the reply, as it does.
    stub.emit('auth://state', SIGNED_OUT);
    stub.reply('get_auth_state', { value: SIGNED_OUT });
    settleHeld('logout_device', { value: SIGNED_OUT });
    await tick(2000);
    expect(auth.shown()).toMatchObject({ state: 'signed_out', status: 'Signed out', connect: true, account: false, pairing: false });
    expect(auth.button('btn-auth-connect').disabled).toBe(false);
    expect(count('begin_auth_login')).toBe(0);
    expect(auth.gate.setAuthEnabled).toHaveBeenLastCalledWith(false);

    auth.click('btn-auth-connect');
    await flush();
    expect(commands().slice(-3)).toEqual(['set_controls_mode(true)', 'begin_auth_login', 'set_controls_mode(true)']);
    expect(auth.shown()).toMatchObject({ state: 'pending', connect: false });
  });

  test('a failed logout shows its message and still waits for Connect account', async () => {
    const auth = await started({ state: { value: SIGNED_IN } });
    stub.reply('logout_device', { error: appError('The device service is unreachable') });
    auth.click('btn-auth-logout');
    await flush();
    auth.click('btn-logout-confirm');
    await flush();
    expect(auth.shown()).toMatchObject({ state: 'failed', error: 'The device service is unreachable' });
    stub.emit('auth://state', SIGNED_OUT);
    await tick(1000);
    expect(count('begin_auth_login')).toBe(0);
  });
});

describe('the QR code', () => {
  test('a failed drawing: the code stays usable and the failure text survives every render of that challenge', async () => {
    const auth = await mountAuth({ begin: { value: pending('ch-1', 60_000) } });
    auth.qr.mode = 'fail';
    await auth.started;
    await flush();
    expect(auth.shown()).toMatchObject({ code: 'ABCD EFGH', countdown: 'Expires in 60 sec', error: QR_FAILURE });
    await tick(1000);
    expect(auth.shown()).toMatchObject({ countdown: 'Expires in 59 sec', error: QR_FAILURE });
    stub.emit('auth://state', pending('ch-1', 59_000));
    await flush();
    expect(auth.shown().error).toBe(QR_FAILURE);
    // Drawn once only.
    expect(auth.qr.render).toHaveBeenCalledTimes(1);
    // A new challenge draws afresh and the text goes.
    auth.qr.mode = 'succeed';
    stub.emit('auth://state', pending('ch-2', 60_000));
    await flush();
    expect(auth.shown().error).toBe('');
    expect(auth.qr.render).toHaveBeenCalledTimes(2);
  });

  test('renewing after a failed drawing: the failure note goes with the old code; a failed sign-in message stays', async () => {
    const auth = await mountAuth({ begin: { value: pending('ch-1', 60_000) } });
    auth.qr.mode = 'fail';
    await auth.started;
    await flush();
    const frame = () => auth.canvas().parentElement!.getAttribute('data-qr');
    expect([auth.shown().error, frame()]).toEqual([QR_FAILURE, 'failure']);
    stub.reply('begin_auth_login', 'hold');
    auth.click('btn-auth-regenerate');
    await flush();
    // Busy: no code, no note about the code that went, an empty frame.
    expect(auth.shown()).toMatchObject({ code: '', countdown: '', error: '' });
    expect(frame()).toBe('not_requested');
    auth.qr.mode = 'succeed';
    settleHeld('begin_auth_login', { value: pending('ch-2', 60_000) });
    await flush();
    expect([auth.shown().code, frame()]).toEqual(['ABCD EFGH', 'success']);

    // Try again after a failure keeps that failure in view while it runs.
    stub.emit('auth://state', failed('The sign-in service could not be reached.'));
    await flush();
    stub.reply('begin_auth_login', 'hold');
    auth.click('btn-auth-regenerate');
    await flush();
    expect(auth.shown().error).toBe('The sign-in service could not be reached.');
    settleHeld('begin_auth_login', { value: pending('ch-3', 60_000) });
    await flush();
  });

  test('drawings run one after another; one that ends after its challenge was replaced clears the canvas', async () => {
    const auth = await mountAuth({ begin: { value: pending('ch-1', 60_000) } });
    auth.qr.mode = 'hang';
    await auth.started;
    await flush();
    const { view } = auth;
    expect(view.qrRenderState).toBe('pending');
    stub.emit('auth://state', pending('ch-2', 60_000));
    await flush();
    // The second waits for the first.
    expect(auth.qr.hanging.map((h) => h.text.split('&')[0])).toEqual(['sorvanel://pair?challenge=ch-1']);
    auth.qr.hanging[0]!.finish();
    await flush();
    expect([auth.canvas().width, auth.canvas().height]).toEqual([0, 0]);
    expect(auth.qr.hanging).toHaveLength(2);
    auth.qr.hanging[1]!.finish();
    await flush();
    expect(view.qrRenderState).toBe('success');
    expect(auth.canvas().width).toBe(208);
  });

  test('a drawing still running at sign-in or teardown never leaves a code on screen', async () => {
    const auth = await mountAuth({ begin: { value: pending('ch-1', 60_000) } });
    auth.qr.mode = 'hang';
    await auth.started;
    await flush();
    stub.emit('auth://state', SIGNED_IN);
    await flush();
    auth.qr.hanging[0]!.finish();
    await flush();
    expect(auth.canvas().width).toBe(0);
    expect(auth.view.qrRenderState).toBe('not_requested');

    stub.emit('auth://state', pending('ch-2', 60_000));
    await flush();
    auth.controller.destroy();
    auth.qr.hanging[1]!.finish();
    await flush();
    expect(auth.canvas().width).toBe(0);
  });
});

describe('diagnostics', () => {
  test('presence and lengths only, never the code, the QR text or the challenge id', async () => {
    const auth = await mountAuth({ begin: { value: pending('ch-secret-1', 60_000, 'QWERTYUI') } });
    auth.qr.mode = 'hang';
    await auth.started;
    await flush();
    auth.qr.hanging[0]!.finish();
    await flush();
    auth.qr.mode = 'fail';
    stub.emit('auth://state', pending('ch-secret-2', 60_000, 'ZXCVBNMA'));
    await flush();
    stub.emit('auth://state', failed('Device authorization expired'));
    await flush();

    const lines = diagnostics();
    expect(lines).toContain(
      'auth-render: phase=after status=pending snapshot.challenge=true snapshot.manual-code.length=8 snapshot.qr=true ' +
        'snapshot.expires=true pairing.hidden=false manual-code.length=9 canvas=0x0 qr=pending',
    );
    expect(lines).toContain(
      'auth-render: phase=settled status=pending snapshot.challenge=true snapshot.manual-code.length=8 snapshot.qr=true ' +
        'snapshot.expires=true pairing.hidden=false manual-code.length=9 canvas=208x208 qr=success',
    );
    expect(lines.filter((l) => l.includes('phase=settled'))).toHaveLength(2);
    expect(lines.some((l) => l.endsWith('qr=failure'))).toBe(true);
    expect(lines.at(-1)).toBe('auth-render: phase=after status=failed pairing.hidden=true manual-code.length=0 canvas=0x0 qr=not_requested');
    for (const secret of ['ch-secret', 'QWERTY', 'QWER TYUI', 'ZXCV', 'sorvanel://']) {
      expect(lines.filter((l) => l.includes(secret)), secret).toEqual([]);
    }
  });
});

describe('teardown', () => {
  test('reports signed out, clears the panel and ignores what comes later', async () => {
    const auth = await started({ state: { value: SIGNED_IN } });
    stub.reply('logout_device', 'hold');
    auth.click('btn-auth-logout');
    await flush();
    auth.click('btn-logout-confirm');
    await flush();
    auth.controller.destroy();
    expect(auth.gate.setAuthEnabled).toHaveBeenLastCalledWith(false);
    expect(auth.shown()).toMatchObject({ account: false, error: '', code: '' });
    expect(auth.text('account-remaining')).toBe('');

    const before = stub.calls.length;
    settleHeld('logout_device', { value: SIGNED_OUT });
    stub.emit('auth://state', pending('ch-late', 60_000));
    await tick(2000);
    expect(stub.calls.length).toBe(before);
    expect(auth.shown()).toMatchObject({ state: 'signed_in', pairing: false });
    auth.click('btn-auth-logout');
    await flush();
    expect(auth.dialogShown()).toBe(false);
  });

  test('destroyed while subscribing: the subscription ends and nothing is asked', async () => {
    const auth = await mountAuth();
    auth.controller.destroy();
    await auth.started;
    await flush();
    expect(commands()).toEqual([]);
    expect(stub.emit('auth://state', SIGNED_OUT)).toBe(true);
    await flush();
    expect(auth.shown().status).toBe('Checking desktop access…');
  });
});
