// Answers of the native side shared by the controls tests in jsdom and in
// Chromium: plain data, free of either harness.
import type { Entitlement, PlatformCapabilities, SessionSettings } from '../../src/backend-client';

export const SETTINGS: SessionSettings = { langA: 'en', langB: 'ko', maxEndpointDelayMs: 1500, ttsEnabled: false };
export const ACCOUNT_SOURCE = { type: 'account', id: 'authenticated-account' } as const;

export const ENTITLEMENT: Entitlement = {
  source: { type: 'account', id: 'acct-1' },
  displayName: 'Team plan',
  remainingSeconds: 3725,
};

// System-audio capture by platform (the interim Linux one has none).

export const CAPABILITIES: Record<string, PlatformCapabilities> = {
  linuxInterim: {
    platform: 'linux',
    systemAudioSupported: false,
    systemAudioLabel: 'Unavailable',
    applicationFilterSupported: false,
  },
  linux: { platform: 'linux', systemAudioSupported: true, systemAudioLabel: 'PulseAudio', applicationFilterSupported: true },
  macos: {
    platform: 'macos',
    systemAudioSupported: true,
    systemAudioLabel: 'ScreenCaptureKit',
    applicationFilterSupported: true,
  },
};
