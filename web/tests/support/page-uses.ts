// What each page may ask of the native side: the commands it invokes and the
// events it follows, by the part of the page that uses them. The grants test
// holds this table against manifest.json; every page test holds the page's
// real calls against it (openPage checks the stub's log when a test ends).
import type { StubCall } from './bridge-stub.js';

export interface PageUses {
  // Command -> the parts of the page that invoke it.
  commands: Record<string, string[]>;
  // Event -> the parts of the page that follow it.
  events: Record<string, string[]>;
}

export const PAGE_USES: Record<'audio' | 'overlay' | 'controls', PageUses> = {
  audio: {
    commands: {
      register_audio_player: ['bootstrap'],
      audio_playback_completed: ['playback queue'],
    },
    // Its only input is the streaming channel.
    events: {},
  },
  overlay: {
    commands: { get_overlay_state: ['overlay mount'] },
    events: {
      'subtitle://update': ['subtitle history'],
      'overlay://state': ['overlay mount', 'subtitle panel'],
      'preferences://subtitle': ['subtitle panel'],
    },
  },
  controls: {
    commands: {
      diagnostic_log: ['bootstrap', 'controls mount', 'sign-in panel'],
      get_session_state: ['session strip'],
      start_session: ['session strip'],
      stop_session: ['session strip'],
      get_usage_state: ['usage gauge'],
      get_entitlements: ['usage gauge'],
      set_controls_mode: ['controls mount', 'settings dialog', 'sign-in panel'],
      get_platform_capabilities: ['settings dialog'],
      list_system_audio_sources: ['settings dialog'],
      check_system_audio_permission: ['settings dialog'],
      request_system_audio_permission: ['settings dialog'],
      start_system_audio: ['settings dialog'],
      stop_system_audio: ['settings dialog'],
      apply_subtitle_preferences: ['settings dialog'],
      get_auth_state: ['sign-in panel'],
      begin_auth_login: ['sign-in panel'],
      cancel_auth_login: ['sign-in panel'],
      logout_device: ['sign-in panel'],
    },
    events: {
      'session://state': ['session strip'],
      'stt://connection': ['session strip'],
      'tts://state': ['session strip'],
      'app://error': ['session strip'],
      'usage://state': ['usage gauge'],
      'usage://exhausted': ['usage gauge'],
      'controls://settings': ['controls mount'],
      'auth://state': ['sign-in panel'],
    },
  },
};

// Granted to the controls window for the native side's other callers; no
// page invokes them.
export const GRANTED_UNUSED = [
  'start_synthetic_capture',
  'stop_synthetic_capture',
  'translate_mock',
  'get_tts_status',
  'set_tts_route',
  'tts_stop',
  'get_desktop_auth_state',
  'create_desktop_pairing',
  'cancel_desktop_pairing',
  'logout_desktop',
];

// The bootstrap writes diagnostics from every window; only the controls
// window is granted them, so these are the one refusal a page meets.
const EXPECTED_REFUSAL = (label: string, call: StubCall) =>
  call.command === 'diagnostic_log' && (label === 'overlay' || label === 'audio');

// What is wrong with a page's calls: a refusal other than the diagnostics of
// the overlay and audio pages, or a command or event outside its table.
export function bridgeLogProblems(label: string, calls: StubCall[]): string[] {
  const uses = PAGE_USES[label as keyof typeof PAGE_USES];
  if (!uses) return [`no table of uses for the window ${label}`];
  const problems: string[] = [];
  for (const call of calls) {
    const what = call.kind === 'invoke' ? `command ${call.command}` : `listening to ${call.event}`;
    if (call.refused !== undefined && !EXPECTED_REFUSAL(label, call)) {
      problems.push(`${label}: ${what} refused: ${call.refused}`);
    }
    if (call.kind === 'invoke' && !(call.command! in uses.commands) && !EXPECTED_REFUSAL(label, call)) {
      problems.push(`${label}: ${what} is not among the page's commands`);
    }
    if (call.kind === 'listen' && !(call.event! in uses.events)) {
      problems.push(`${label}: ${what} is not among the page's events`);
    }
  }
  return [...new Set(problems)];
}
