// What the native side reports of system-audio capture, by platform (the
// interim Linux one has none). Plain data, shared by the unit tests in jsdom
// and the page tests.
import type { PlatformCapabilities } from '../../src/backend-client';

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
