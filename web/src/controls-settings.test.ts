// The settings dialog over the real markup and the page bridge's stub. The
// session part is a fake whose applySettings the tests let succeed, fail or
// wait; the subtitle look and the window mode go through the stub, as the
// page sends them.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

import { CAPABILITIES } from '../tests/support/controls-data.js';
import { client, flush, settleHeld, showControlsPage, stub } from '../tests/support/controls-strip.js';
import type { AudioSource, PlatformCapabilities, SessionSettings, SubtitlePreferences } from './backend-client';
import {
  DEFAULT_SESSION_SETTINGS,
  DEFAULT_SUBTITLE_PREFERENCES,
  SUPPORTED_LANGUAGES,
  SettingsController,
  SettingsView,
  clampSessionSettings,
  coerceSubtitlePreferences,
  settingsErrorText,
  type LookStorage,
} from './controls-settings';

const FALLBACK = 'The requested setting could not be applied. Please retry.';
const ACTION_BUTTONS = [
  'btn-swap-lang',
  'btn-settings-save',
  'btn-settings-cancel',
  'btn-reset-subtitle-panel',
  'settings-btn-mic',
  'settings-btn-system',
];
const KEY = 'sorvanel.subtitlePanel.v1';

const APPS: AudioSource[] = [
  { id: 'firefox', name: 'Firefox', bundleId: 'org.mozilla.firefox' },
  { id: 'spotify', name: 'Spotify', bundleId: 'com.spotify.Client' },
  { id: 'meet', name: 'Google Meet', bundleId: null },
];

const appError = (code: string, message: string) => ({
  code,
  source: 'system_audio',
  message,
  recoverable: true,
  suggestedAction: null,
});

type Answer = { value: unknown } | { error: unknown } | 'hold';

// --- Tables ----------------------------------------------------------------

describe('clampSessionSettings', () => {
  test.each<[string, Record<string, unknown>, SessionSettings]>([
    ['empty: the defaults', {}, { langA: 'en', langB: 'ko', maxEndpointDelayMs: 1500, ttsEnabled: false }],
    [
      'trimmed, lower-cased',
      { langA: '  JA ', langB: 'Zh', maxEndpointDelayMs: 2000, ttsEnabled: true },
      { langA: 'ja', langB: 'zh', maxEndpointDelayMs: 2000, ttsEnabled: true },
    ],
    ['blank languages', { langA: '   ', langB: '' }, { langA: 'en', langB: 'ko', maxEndpointDelayMs: 1500, ttsEnabled: false }],
    ['the same language twice is kept', { langA: 'es', langB: 'es' }, { langA: 'es', langB: 'es', maxEndpointDelayMs: 1500, ttsEnabled: false }],
    ['delay below the range', { maxEndpointDelayMs: 100 }, { langA: 'en', langB: 'ko', maxEndpointDelayMs: 500, ttsEnabled: false }],
    ['delay above the range', { maxEndpointDelayMs: 9000 }, { langA: 'en', langB: 'ko', maxEndpointDelayMs: 3000, ttsEnabled: false }],
    ['delay not a number', { maxEndpointDelayMs: Number.NaN }, { langA: 'en', langB: 'ko', maxEndpointDelayMs: 1500, ttsEnabled: false }],
    [
      'null members',
      { langA: null, maxEndpointDelayMs: null, ttsEnabled: null },
      { langA: 'en', langB: 'ko', maxEndpointDelayMs: 1500, ttsEnabled: false },
    ],
  ])('%s', (_name, input, expected) => {
    expect(clampSessionSettings(input)).toEqual(expected);
  });
});

describe('coerceSubtitlePreferences', () => {
  const look = (members: Record<string, unknown>) => ({ layout: 'translation', fontSize: 24, visibleLines: 2, reset: false, ...members });
  test.each<[string, Record<string, unknown>, Partial<SubtitlePreferences>]>([
    ['lines 0 is unset: 2', { visibleLines: 0 }, { visibleLines: 2 }],
    ['lines 7: 4', { visibleLines: 7 }, { visibleLines: 4 }],
    ['lines 2.5: 3 (halves up)', { visibleLines: 2.5 }, { visibleLines: 3 }],
    ['lines 0.4: 1', { visibleLines: 0.4 }, { visibleLines: 1 }],
    ['lines missing: 2', { visibleLines: undefined }, { visibleLines: 2 }],
    ['lines NaN: 2', { visibleLines: Number.NaN }, { visibleLines: 2 }],
    ['lines as text: 2', { visibleLines: '3' }, { visibleLines: 2 }],
    ['font 26: 24', { fontSize: 26 }, { fontSize: 24 }],
    ['font 22: 24, not the nearest', { fontSize: 22 }, { fontSize: 24 }],
    ['font 32 kept', { fontSize: 32 }, { fontSize: 32 }],
    ['font as text: 24', { fontSize: '28' }, { fontSize: 24 }],
    ['layout exactly original-translation', { layout: 'original-translation' }, { layout: 'original-translation' }],
    ['any other layout: translation', { layout: 'Original-Translation' }, { layout: 'translation' }],
    ['reset passed through', { reset: true }, { reset: true }],
  ])('%s', (_name, members, expected) => {
    expect(coerceSubtitlePreferences(look(members))).toEqual({ ...look({}), ...expected });
  });
});

describe('settingsErrorText', () => {
  test.each<[string, unknown, string]>([
    ['an Error', new Error('Restart failed'), 'Restart failed'],
    ['an AppError', appError('system_audio_already_running', 'Capture is already running'), 'Capture is already running'],
    ['any object with a text message', { message: 'plain' }, 'plain'],
    ['an empty message', { message: '' }, FALLBACK],
    ['a blank message', new Error('  \n '), FALLBACK],
    ['a message that is no text', { message: 42 }, FALLBACK],
    ['a text (the shell\'s refusals)', 'Command x not allowed by ACL', FALLBACK],
    ['null', null, FALLBACK],
    ['undefined', undefined, FALLBACK],
  ])('%s', (_name, error, expected) => {
    expect(settingsErrorText(error)).toBe(expected);
  });
});

// --- Mounting ----------------------------------------------------------------

interface MountOptions {
  capabilities?: PlatformCapabilities | { error: unknown };
  permission?: Answer;
  request?: Answer;
  sources?: Answer;
  storage?: LookStorage | undefined;
  markup?: (root: HTMLElement) => void;
}

let mounted: SettingsController[] = [];
let firstCall = 1;

beforeEach(() => {
  mounted = [];
  for (const command of ['apply_subtitle_preferences', 'set_controls_mode', 'diagnostic_log']) {
    stub.reply(command, { value: null });
  }
  stub.reply('start_system_audio', { value: { status: 'capturing' } });
  stub.reply('stop_system_audio', { value: { status: 'idle' } });
});

afterEach(() => {
  for (const controller of mounted) controller.destroy();
});

// Commands sent since the mount, with the arguments that matter.
function commands(): string[] {
  return stub.calls
    .filter((c) => c.id >= firstCall && c.kind === 'invoke' && c.command !== 'diagnostic_log')
    .map((c) => {
      if (c.command === 'set_controls_mode') return `set_controls_mode(${String(c.payload?.['expanded'])})`;
      if (c.command === 'start_system_audio') return `start_system_audio(${String(c.payload?.['filter'])})`;
      return c.command!;
    });
}
const sentLook = () =>
  stub.calls
    .filter((c) => c.id >= firstCall && c.command === 'apply_subtitle_preferences')
    .map((c) => c.payload?.['preferences']);

async function mountSettings(options: MountOptions = {}) {
  const capabilities = options.capabilities ?? CAPABILITIES['linuxInterim']!;
  stub.reply('get_platform_capabilities', 'error' in capabilities ? capabilities : { value: capabilities });
  stub.reply('check_system_audio_permission', options.permission ?? { value: { status: 'granted', granted: true } });
  stub.reply('request_system_audio_permission', options.request ?? { value: { status: 'granted', granted: true } });
  stub.reply('list_system_audio_sources', options.sources ?? { value: APPS });

  const root = showControlsPage();
  options.markup?.(root);
  const dialog = root.querySelector<HTMLElement>('#settings-overlay')!;
  const view = new SettingsView(dialog);
  // The session part: resolves, fails or waits as the test says.
  const applied: SessionSettings[] = [];
  const session = {
    answer: 'ok' as 'ok' | 'hold' | Error,
    release: () => {},
  };
  const applySettings = vi.fn(async (next: SessionSettings) => {
    applied.push(next);
    if (session.answer === 'hold') await new Promise<void>((resolve) => (session.release = resolve));
    else if (session.answer instanceof Error) throw session.answer;
  });
  firstCall = stub.calls.length + 1;
  const controller = new SettingsController(
    client,
    view,
    root,
    async ({ session: next, subtitle }) => {
      await applySettings(next);
      await client.applySubtitlePreferences(subtitle);
    },
    () => client.setControlsMode(false),
    'storage' in options ? { storage: options.storage } : { storage: undefined },
  );
  mounted.push(controller);
  const started = controller.init();

  const el = <T extends HTMLElement = HTMLElement>(id: string) => root.querySelector<T>(`#${id}`)!;
  const select = (id: string) => el<HTMLSelectElement>(id);
  const click = async (id: string) => {
    el<HTMLButtonElement>(id).click();
    await flush();
  };
  const delay = (text: string) => [...root.querySelectorAll<HTMLButtonElement>('.delay-opt')].find((b) => b.textContent === text)!;
  return {
    root,
    dialog,
    view,
    controller,
    started,
    session,
    applied,
    el,
    click,
    chooseDelay: async (text: string) => {
      delay(text).click();
      await flush();
    },
    activeDelays: () => [...root.querySelectorAll('.delay-opt.active')].map((b) => b.textContent),
    open: () => dialog.classList.contains('visible'),
    error: () => el('settings-error').textContent,
    form: () => ({
      langA: select('settings-lang-a').value,
      langB: select('settings-lang-b').value,
      tts: el<HTMLInputElement>('settings-tts-enabled').checked,
      delays: [...root.querySelectorAll('.delay-opt.active')].map((b) => b.textContent),
      layout: select('settings-subtitle-layout').selectedOptions[0]?.textContent,
      size: select('settings-subtitle-size').selectedOptions[0]?.textContent,
      lines: select('settings-subtitle-lines').selectedOptions[0]?.textContent,
    }),
    pick: (id: string, value: string) => {
      select(id).value = value;
    },
    input: () => ({
      mic: el('settings-btn-mic').classList.contains('active'),
      system: el('settings-btn-system').classList.contains('active'),
      systemText: el('settings-btn-system').textContent,
      chooser: el('settings-app-list-container').classList.contains('visible'),
    }),
    options: () =>
      [...root.querySelectorAll<HTMLButtonElement>('.settings-app-option')].map(
        (b) => `${b.textContent}${b.classList.contains('active') ? ' *' : ''}`,
      ),
    option: (text: string) =>
      [...root.querySelectorAll<HTMLButtonElement>('.settings-app-option')].find((b) => b.textContent === text)!,
    filter: async (text: string) => {
      const field = el<HTMLInputElement>('settings-app-filter');
      field.value = text;
      field.dispatchEvent(new Event('input'));
      await flush();
    },
  };
}

// --- The view ----------------------------------------------------------------

describe('the view', () => {
  test('both language selects offer the 60 languages in order, English and Korean selected', async () => {
    const { el } = await mountSettings();
    expect(SUPPORTED_LANGUAGES).toHaveLength(60);
    expect(new Set(SUPPORTED_LANGUAGES.map((l) => l.code)).size).toBe(60);
    expect(SUPPORTED_LANGUAGES.slice(0, 3)).toEqual([
      { code: 'en', name: 'English' },
      { code: 'ko', name: 'Korean' },
      { code: 'ja', name: 'Japanese' },
    ]);
    expect(SUPPORTED_LANGUAGES.at(-1)).toEqual({ code: 'cy', name: 'Welsh' });
    for (const [id, selected] of [
      ['settings-lang-a', 'en'],
      ['settings-lang-b', 'ko'],
    ] as const) {
      const select = el<HTMLSelectElement>(id);
      expect([...select.options].map((o) => ({ code: o.value, name: o.textContent }))).toEqual(
        SUPPORTED_LANGUAGES.map(({ code, name }) => ({ code, name })),
      );
      expect(select.value).toBe(selected);
    }
  });

  test('a missing language select stops the view with its selector', () => {
    const root = showControlsPage();
    root.querySelector('#settings-lang-b')!.remove();
    expect(() => new SettingsView(root.querySelector<HTMLElement>('#settings-overlay')!)).toThrow(
      'Missing settings control: #settings-lang-b',
    );
  });

  test('a missing subtitle select fails Save with its selector on the error line; the dialog stays open', async () => {
    const m = await mountSettings({ markup: (root) => root.querySelector('#settings-subtitle-size')!.remove() });
    await m.started;
    m.controller.open();
    await m.click('btn-settings-save');
    expect(m.error()).toBe('Missing settings control: #settings-subtitle-size');
    expect(m.open()).toBe(true);
    expect(m.applied).toEqual([]);
  });

  test('a language the list lacks leaves its select without a selection', () => {
    const root = showControlsPage();
    const view = new SettingsView(root.querySelector<HTMLElement>('#settings-overlay')!);
    view.write({ ...DEFAULT_SESSION_SETTINGS, langA: 'xx' }, { ...DEFAULT_SUBTITLE_PREFERENCES });
    expect(view.langA.selectedIndex).toBe(-1);
    expect(view.read(1500).session.langA).toBe('');
  });
});

// --- Opening, closing, saving ------------------------------------------------

describe('open and dismiss', () => {
  test('input typed before a native close is gone at the next opening', async () => {
    const m = await mountSettings();
    await m.started;
    m.controller.open();
    expect(m.open()).toBe(true);
    m.pick('settings-lang-a', 'ja');
    m.pick('settings-subtitle-size', '32');
    m.el<HTMLInputElement>('settings-tts-enabled').checked = true;
    await m.chooseDelay('2s');
    m.controller.dismissFromNative();
    expect(m.open()).toBe(false);
    m.controller.open();
    expect(m.form()).toEqual({
      langA: 'en',
      langB: 'ko',
      tts: false,
      delays: ['1.5s'],
      layout: 'Translation only',
      size: 'Medium',
      lines: '2 lines',
    });
    expect(commands()).toEqual(['get_platform_capabilities']);
  });

  test('"2s", Cancel, reopen: the saved delay; an untouched Save sends it', async () => {
    const m = await mountSettings();
    await m.started;
    m.controller.open();
    await m.chooseDelay('2s');
    expect(m.activeDelays()).toEqual(['2s']);
    await m.click('btn-settings-cancel');
    expect(commands()).toEqual(['get_platform_capabilities', 'set_controls_mode(false)']);
    expect(m.open()).toBe(false);
    m.controller.open();
    expect(m.activeDelays()).toEqual(['1.5s']);
    await m.click('btn-settings-save');
    expect(m.applied).toEqual([{ ...DEFAULT_SESSION_SETTINGS }]);
  });

  test('"3s", Reset: the saved delay is highlighted again and a following Save sends it', async () => {
    const m = await mountSettings();
    await m.started;
    m.controller.open();
    await m.chooseDelay('3s');
    await m.click('btn-reset-subtitle-panel');
    expect(m.activeDelays()).toEqual(['1.5s']);
    expect(m.open()).toBe(true);
    await m.click('btn-settings-save');
    expect(m.applied.map((s) => s.maxEndpointDelayMs)).toEqual([1500, 1500]);
  });

  test('a failed Cancel keeps the dialog open with the failure', async () => {
    const m = await mountSettings();
    await m.started;
    m.controller.open();
    stub.reply('set_controls_mode', { error: appError('controls_show_failed', 'The window could not be shown') });
    await m.click('btn-settings-cancel');
    expect(m.open()).toBe(true);
    expect(m.error()).toBe('The window could not be shown');
  });
});

describe('Save', () => {
  const CHOSEN: SessionSettings = { langA: 'ko', langB: 'ja', maxEndpointDelayMs: 3000, ttsEnabled: true };
  const LOOK = { layout: 'original-translation', fontSize: 32, visibleLines: 4, reset: false };

  async function chooseAll(m: Awaited<ReturnType<typeof mountSettings>>) {
    m.controller.open();
    m.pick('settings-lang-a', 'ko');
    m.pick('settings-lang-b', 'ja');
    m.el<HTMLInputElement>('settings-tts-enabled').checked = true;
    await m.chooseDelay('3s');
    m.pick('settings-subtitle-layout', 'original-translation');
    m.pick('settings-subtitle-size', '32');
    m.pick('settings-subtitle-lines', '4');
  }

  test('session settings first, then the look (reset false), then the compact bar; then closed and saved', async () => {
    const m = await mountSettings();
    await m.started;
    await chooseAll(m);
    m.session.answer = 'hold';
    m.el<HTMLButtonElement>('btn-settings-save').click();
    await flush();
    // Busy while the session part works: every action button, aria-busy.
    expect(m.applied).toEqual([CHOSEN]);
    expect(sentLook()).toEqual([]);
    expect(m.dialog.getAttribute('aria-busy')).toBe('true');
    for (const id of ['btn-settings-save', 'btn-settings-cancel', 'btn-reset-subtitle-panel', 'settings-btn-mic', 'settings-btn-system']) {
      expect(m.el<HTMLButtonElement>(id).disabled, id).toBe(true);
    }
    // A second click meanwhile is dropped, not queued.
    m.el<HTMLButtonElement>('btn-settings-save').click();
    m.session.release();
    await flush();
    expect(m.applied).toHaveLength(1);
    expect(commands()).toEqual(['get_platform_capabilities', 'apply_subtitle_preferences', 'set_controls_mode(false)']);
    expect(sentLook()).toEqual([LOOK]);
    expect(m.open()).toBe(false);
    expect(m.dialog.getAttribute('aria-busy')).toBe('false');
    expect(m.controller.settings()).toEqual(CHOSEN);
    // What opens next is what was saved.
    m.controller.open();
    expect(m.form()).toEqual({
      langA: 'ko',
      langB: 'ja',
      tts: true,
      delays: ['3s'],
      layout: 'Original + Translation',
      size: 'XL',
      lines: '4 lines',
    });
  });

  test.each([
    { name: 'the session part fails (a restart)', fails: 'session', look: [] as unknown[], saved: false },
    { name: 'apply_subtitle_preferences fails', fails: 'look', look: [LOOK], saved: false },
    { name: 'the compact bar fails after both succeeded', fails: 'close', look: [LOOK], saved: true },
  ])('$name: the message on the error line, the dialog open', async ({ fails, look, saved }) => {
    const m = await mountSettings();
    await m.started;
    await chooseAll(m);
    const message = 'This time source is in use elsewhere';
    if (fails === 'session') m.session.answer = new Error(message);
    if (fails === 'look') stub.reply('apply_subtitle_preferences', { error: appError('subtitle_preferences_emit_failed', message) });
    if (fails === 'close') stub.reply('set_controls_mode', { error: appError('controls_show_failed', message) });
    await m.click('btn-settings-save');
    expect(m.error()).toBe(message);
    expect(m.open()).toBe(true);
    expect(sentLook()).toEqual(look);
    expect(m.controller.settings()).toEqual(saved ? CHOSEN : DEFAULT_SESSION_SETTINGS);
    expect(m.el<HTMLButtonElement>('btn-settings-save').disabled).toBe(false);
    // The next action clears the line.
    stub.reply('apply_subtitle_preferences', { value: null });
    stub.reply('set_controls_mode', { value: null });
    m.session.answer = 'ok';
    await m.click('btn-settings-save');
    expect(m.error()).toBe('');
    expect(m.open()).toBe(false);
  });

  test('Reset: the saved session and the default look with reset true; the form shows the defaults; the dialog stays open', async () => {
    const m = await mountSettings();
    await m.started;
    await chooseAll(m);
    await m.click('btn-settings-save');
    m.controller.open();
    m.pick('settings-lang-b', 'fr');
    await m.click('btn-reset-subtitle-panel');
    expect(m.applied).toEqual([CHOSEN, CHOSEN]);
    expect(sentLook()).toEqual([LOOK, { layout: 'translation', fontSize: 24, visibleLines: 2, reset: true }]);
    expect(m.open()).toBe(true);
    expect(m.form()).toEqual({
      langA: 'ko',
      langB: 'ja',
      tts: true,
      delays: ['3s'],
      layout: 'Translation only',
      size: 'Medium',
      lines: '2 lines',
    });
    // Saved as the default look with reset false.
    await m.click('btn-settings-save');
    expect(sentLook().at(-1)).toEqual({ ...DEFAULT_SUBTITLE_PREFERENCES });
  });

  test('a failed Reset keeps the saved look', async () => {
    const m = await mountSettings();
    await m.started;
    await chooseAll(m);
    await m.click('btn-settings-save');
    m.controller.open();
    stub.reply('apply_subtitle_preferences', { error: appError('subtitle_preferences_emit_failed', 'No overlay') });
    await m.click('btn-reset-subtitle-panel');
    expect(m.error()).toBe('No overlay');
    m.controller.dismissFromNative();
    m.controller.open();
    expect(m.form().size).toBe('XL');
  });

  test('swap exchanges the two languages and sends nothing', async () => {
    const m = await mountSettings();
    await m.started;
    m.controller.open();
    m.pick('settings-lang-a', 'de');
    await m.click('btn-swap-lang');
    expect([m.form().langA, m.form().langB]).toEqual(['ko', 'de']);
    expect(commands()).toEqual(['get_platform_capabilities']);
  });
});

// --- The look the overlay restored -------------------------------------------

describe('the look the overlay stored', () => {
  const storage = (text: string | null): LookStorage => ({ getItem: (key) => (key === KEY ? text : null) });
  const record = (members: Record<string, unknown>) =>
    JSON.stringify({ fontSize: 28, visibleLines: 3, width: 920, height: 148, x: 260, y: 632, layout: 'original-translation', ...members });

  const throwing: LookStorage = {
    getItem: () => {
      throw new DOMException('denied', 'SecurityError');
    },
  };
  // Each row: what is stored, then the look shown and sent (layout, font
  // size, lines).
  test.each<[string, LookStorage | undefined, [string, number, number]]>([
    ['a stored record', storage(record({})), ['original-translation', 28, 3]],
    ['nothing stored', storage(null), ['translation', 24, 2]],
    ['no storage', undefined, ['translation', 24, 2]],
    ['broken JSON', storage('{"fontSize": 28,'), ['translation', 24, 2]],
    ['an array', storage('[28, 3]'), ['translation', 24, 2]],
    ['null', storage('null'), ['translation', 24, 2]],
    ['fontSize "abc"', storage(record({ fontSize: 'abc' })), ['original-translation', 24, 3]],
    ['visibleLines "3"', storage(record({ visibleLines: '3' })), ['original-translation', 28, 2]],
    ['an unknown layout', storage(record({ layout: 'side-by-side' })), ['translation', 28, 3]],
    ['storage that throws', throwing, ['translation', 24, 2]],
  ])('%s: shown in the dialog, and sent by an untouched Save', async (_name, store, [layout, fontSize, visibleLines]) => {
    const m = await mountSettings({ storage: store });
    await m.started;
    m.controller.open();
    const { layout: shownLayout, size, lines } = m.form();
    expect([shownLayout, size, lines]).toEqual([
      layout === 'translation' ? 'Translation only' : 'Original + Translation',
      { 20: 'Small', 24: 'Medium', 28: 'Large', 32: 'XL' }[fontSize],
      `${visibleLines} line${visibleLines === 1 ? '' : 's'}`,
    ]);
    await m.click('btn-settings-save');
    expect(sentLook()).toEqual([{ layout, fontSize, visibleLines, reset: false }]);
  });

  test('by default the page\'s own local storage, read once when the dialog is made', async () => {
    window.localStorage.setItem(KEY, record({ fontSize: 20, visibleLines: 1, layout: 'translation' }));
    try {
      const root = showControlsPage();
      const controller = new SettingsController(
        client,
        new SettingsView(root.querySelector<HTMLElement>('#settings-overlay')!),
        root,
        () => Promise.resolve(),
        () => Promise.resolve(),
      );
      window.localStorage.setItem(KEY, record({ fontSize: 32 }));
      expect(controller.committedSubtitle).toEqual({ layout: 'translation', fontSize: 20, visibleLines: 1, reset: false });
    } finally {
      window.localStorage.removeItem(KEY);
    }
  });
});

// --- System audio --------------------------------------------------------------

describe('system audio', () => {
  const LISTING = ['check_system_audio_permission', 'list_system_audio_sources'];
  const GRANTED = { value: { status: 'granted', granted: true } };
  test.each([
    { name: 'Linux, interim', caps: 'linuxInterim', line: 'System audio is unavailable on this platform.', disabled: true, asks: [] as string[] },
    { name: 'Linux, PulseAudio', caps: 'linux', line: 'PulseAudio · app filtering available', disabled: false, asks: LISTING },
    { name: 'macOS', caps: 'macos', line: 'ScreenCaptureKit · app filtering available', disabled: false, asks: LISTING },
    {
      name: 'system audio without application filtering',
      caps: { platform: 'linux', systemAudioSupported: true, systemAudioLabel: 'PulseAudio', applicationFilterSupported: false },
      line: 'PulseAudio · default output',
      disabled: false,
      asks: [],
    },
  ])('$name: the capability line, the button, what is asked at start-up', async ({ caps, line, disabled, asks }) => {
    const m = await mountSettings({ capabilities: typeof caps === 'string' ? CAPABILITIES[caps]! : caps });
    await m.started;
    expect(m.el('settings-audio-status').textContent).toBe(line);
    expect(m.el<HTMLButtonElement>('settings-btn-system').disabled).toBe(disabled);
    expect(commands()).toEqual(['get_platform_capabilities', ...asks]);
    // An action leaves an unsupported System Audio button disabled.
    await m.click('settings-btn-mic');
    expect(m.el<HTMLButtonElement>('settings-btn-system').disabled).toBe(disabled);
    // Clicking a disabled button does nothing.
    await m.click('settings-btn-system');
    expect(commands().includes('start_system_audio(null)')).toBe(!disabled);
  });

  test('the interim Linux answer: no chooser, no banner, Mic stays the input', async () => {
    const m = await mountSettings({ capabilities: CAPABILITIES['linuxInterim']! });
    await m.started;
    expect(m.input()).toEqual({ mic: true, system: false, systemText: 'System Audio', chooser: false });
    expect(m.el('settings-permission-banner').classList.contains('visible')).toBe(false);
  });

  test('toggle: start with all system audio, then stop; the mode buttons and the chooser follow', async () => {
    const m = await mountSettings({ capabilities: CAPABILITIES['linux']! });
    await m.started;
    expect(m.input()).toEqual({ mic: true, system: false, systemText: 'System Audio', chooser: true });
    expect(m.options()).toEqual(['All system audio *', 'Firefox', 'Spotify', 'Google Meet']);
    await m.click('settings-btn-system');
    expect(m.input()).toEqual({ mic: false, system: true, systemText: 'Stop System Audio', chooser: true });
    await m.click('settings-btn-system');
    expect(m.input()).toEqual({ mic: true, system: false, systemText: 'System Audio', chooser: false });
    await m.click('settings-btn-system');
    await m.click('settings-btn-mic');
    expect(m.input()).toEqual({ mic: true, system: false, systemText: 'System Audio', chooser: false });
    expect(commands().slice(3)).toEqual([
      'start_system_audio(null)',
      'stop_system_audio',
      'start_system_audio(null)',
      'stop_system_audio',
    ]);
    // Mic while the microphone is the input sends nothing.
    await m.click('settings-btn-mic');
    expect(commands()).toHaveLength(7);
  });

  test.each(['start', 'stop'])('a failed %s leaves the input as it was and shows the native text', async (which) => {
    const m = await mountSettings({ capabilities: CAPABILITIES['macos']! });
    await m.started;
    if (which === 'stop') await m.click('settings-btn-system');
    const before = m.input();
    const failure = appError(`system_audio_${which}_failed`, `Platform error: ${which} refused`);
    stub.reply(`${which}_system_audio`, { error: failure });
    await m.click('settings-btn-system');
    expect(m.input()).toEqual(before);
    expect(m.error()).toBe(`Platform error: ${which} refused`);
  });

  test('choosing an application while capture runs: stop, then start with its id; the choice moves', async () => {
    const m = await mountSettings({ capabilities: CAPABILITIES['linux']! });
    await m.started;
    await m.click('settings-btn-system');
    m.option('Spotify').click();
    await flush();
    expect(commands().slice(3)).toEqual(['start_system_audio(null)', 'stop_system_audio', 'start_system_audio(spotify)']);
    expect(m.options()).toEqual(['All system audio', 'Firefox', 'Spotify *', 'Google Meet']);
    expect(m.input().system).toBe(true);
    // Back to all system audio.
    m.option('All system audio').click();
    await flush();
    expect(commands().slice(-1)).toEqual(['start_system_audio(null)']);
    expect(m.options()[0]).toBe('All system audio *');
  });

  test('a failed restart for the new application: Mic active, chooser hidden, the failure shown', async () => {
    const m = await mountSettings({ capabilities: CAPABILITIES['linux']! });
    await m.started;
    await m.click('settings-btn-system');
    stub.reply('start_system_audio', { error: appError('system_audio_start_failed', 'Platform error: no such application') });
    m.option('Firefox').click();
    await flush();
    expect(m.input()).toEqual({ mic: true, system: false, systemText: 'System Audio', chooser: false });
    expect(m.error()).toBe('Platform error: no such application');
    // The next System Audio start is a start, not a stop.
    stub.reply('start_system_audio', { value: { status: 'capturing' } });
    await m.click('settings-btn-system');
    expect(commands().slice(-1)).toEqual(['start_system_audio(firefox)']);
  });

  test('choosing while capture is off sends nothing; the next start uses the choice', async () => {
    const m = await mountSettings({ capabilities: CAPABILITIES['linux']! });
    await m.started;
    m.option('Firefox').click();
    await flush();
    expect(commands()).toHaveLength(3);
    expect(m.options()).toEqual(['All system audio', 'Firefox *', 'Spotify', 'Google Meet']);
    await m.click('settings-btn-system');
    expect(commands().slice(-1)).toEqual(['start_system_audio(firefox)']);
  });

  test('while an action runs the application buttons are disabled, also ones rendered meanwhile', async () => {
    const m = await mountSettings({ capabilities: CAPABILITIES['linux']! });
    await m.started;
    stub.reply('start_system_audio', 'hold');
    await m.click('settings-btn-system');
    expect(m.options().length).toBe(4);
    expect([...m.root.querySelectorAll<HTMLButtonElement>('.settings-app-option')].every((b) => b.disabled)).toBe(true);
    await m.filter('f');
    expect([...m.root.querySelectorAll<HTMLButtonElement>('.settings-app-option')].every((b) => b.disabled)).toBe(true);
    settleHeld('start_system_audio', { value: { status: 'capturing' } });
    await flush();
    expect([...m.root.querySelectorAll<HTMLButtonElement>('.settings-app-option')].some((b) => b.disabled)).toBe(false);
  });

  test.each([
    ['', ['All system audio *', 'Firefox', 'Spotify', 'Google Meet']],
    ['FIRE', ['All system audio *', 'Firefox']],
    ['  spot  ', ['All system audio *', 'Spotify']],
    ['MOZILLA', ['All system audio *', 'Firefox']],
    ['com.', ['All system audio *', 'Spotify']],
    ['o', ['All system audio *', 'Firefox', 'Spotify', 'Google Meet']],
    ['zzz', ['All system audio *']],
  ])('filter %j', async (text, shown) => {
    const m = await mountSettings({ capabilities: CAPABILITIES['linux']! });
    await m.started;
    await m.filter(text);
    expect(m.options()).toEqual(shown);
  });

  test('application names are text, never markup', async () => {
    const name = '<img src=x onerror="window.__ran=1">Evil';
    const m = await mountSettings({ capabilities: CAPABILITIES['linux']!, sources: { value: [{ id: 'e', name, bundleId: null }] } });
    await m.started;
    expect(m.options()).toEqual(['All system audio *', name]);
    expect(m.root.querySelector('#settings-app-list img')).toBeNull();
  });

  test.each([
    { name: 'granted at start-up: no banner, the list loaded', permission: GRANTED, banner: false, listed: true },
    { name: 'not granted: the banner, no list', permission: { value: { status: 'unknown', granted: false } }, banner: true, listed: false },
    { name: 'a failed check counts as not granted', permission: { error: appError('x', 'no answer') }, banner: true, listed: false },
  ])('permission $name', async ({ permission, banner, listed }) => {
    const m = await mountSettings({ capabilities: CAPABILITIES['macos']!, permission });
    await m.started;
    expect(m.el('settings-permission-banner').classList.contains('visible')).toBe(banner);
    expect(commands().includes('list_system_audio_sources')).toBe(listed);
    expect(m.input().chooser).toBe(listed);
    expect(m.error()).toBe('');
  });

  test.each([
    { name: 'granted: the banner goes and the list is loaded', request: GRANTED, banner: false, listed: true },
    { name: 'not granted: the banner stays', request: { value: { status: 'unknown', granted: false } }, banner: true, listed: false },
    { name: 'a failed request counts as denied', request: { error: appError('x', 'cannot open') }, banner: true, listed: false },
  ])('Grant Permission $name', async ({ request, banner, listed }) => {
    const m = await mountSettings({
      capabilities: CAPABILITIES['macos']!,
      permission: { value: { status: 'unknown', granted: false } },
      request,
    });
    await m.started;
    await m.click('settings-btn-request-perm');
    await flush();
    expect(commands().slice(2)).toEqual(['request_system_audio_permission', ...(listed ? ['list_system_audio_sources'] : [])]);
    expect(m.el('settings-permission-banner').classList.contains('visible')).toBe(banner);
    expect(m.input().chooser).toBe(listed);
    if (listed) expect(m.options()).toEqual(['All system audio *', 'Firefox', 'Spotify', 'Google Meet']);
  });

  test('a failed listing hides the chooser and says why on the status line', async () => {
    const m = await mountSettings({
      capabilities: CAPABILITIES['macos']!,
      sources: { error: appError('list_system_sources_failed', 'Platform error: Timeout listing audio sources') },
    });
    await m.started;
    expect(m.input().chooser).toBe(false);
    expect(m.el('settings-audio-status').textContent).toBe(
      'Unable to list applications: Platform error: Timeout listing audio sources',
    );
  });

  test('failed capabilities: the start-up fails, the other buttons work, System Audio is not wired', async () => {
    const m = await mountSettings({ capabilities: { error: appError('x', 'no capabilities') } });
    await expect(m.started).rejects.toMatchObject({ message: 'no capabilities' });
    await m.click('settings-btn-system');
    expect(commands()).toEqual(['get_platform_capabilities']);
    expect(m.el('settings-audio-status').textContent).toBe('');
    m.controller.open();
    await m.chooseDelay('2s');
    await m.click('btn-settings-save');
    expect(m.applied).toEqual([{ ...DEFAULT_SESSION_SETTINGS, maxEndpointDelayMs: 2000 }]);
  });

  test('after destroy no button sends anything', async () => {
    const m = await mountSettings({ capabilities: CAPABILITIES['linux']! });
    await m.started;
    m.controller.open();
    m.controller.destroy();
    m.pick('settings-lang-a', 'de');
    for (const id of ACTION_BUTTONS) await m.click(id);
    m.option('Firefox').click();
    await flush();
    expect(commands()).toHaveLength(3);
    expect(m.applied).toEqual([]);
    expect(m.form().langA).toBe('de');
  });

  test('a reply that arrives after destroy changes nothing', async () => {
    const m = await mountSettings({ capabilities: CAPABILITIES['linux']! });
    await m.started;
    stub.reply('start_system_audio', 'hold');
    await m.click('settings-btn-system');
    m.controller.destroy();
    settleHeld('start_system_audio', { value: { status: 'capturing' } });
    await flush();
    expect(m.input()).toEqual({ mic: true, system: false, systemText: 'System Audio', chooser: true });
  });
});
