// The grants of manifest.json against what the pages use: the table of each
// page's commands and events (support/page-uses.ts) must be granted to that
// page's window and nothing beyond it (but the commands the native side
// keeps for its other callers); the page client can send exactly the table's
// commands and follow exactly its events. That the pages call nothing else is
// checked on every page test's bridge log (openPage).
import { describe, expect, test } from 'vitest';

import { createBackendClient, EVENT_NAMES, type BackendClient } from '../../src/backend-client';
import { readManifest } from '../../scripts/manifest.mjs';
import { GRANTED_UNUSED, PAGE_USES } from '../support/page-uses.js';

const manifest = readManifest();
const WINDOWS = ['audio', 'overlay', 'controls'] as const;

const grantedTo = (window: string) =>
  manifest.commands
    .filter((c) => c.window === window)
    .map((c) => c.name)
    .sort();

// Every command name and event name the page client can reach, found by
// calling each of its members over dependencies that only record.
async function clientReach(): Promise<{ commands: string[]; events: string[] }> {
  const commands = new Set<string>();
  const events = new Set<string>();
  const client = createBackendClient({
    invoke: (name) => {
      commands.add(name);
      return Promise.resolve(null);
    },
    listen: (name) => {
      events.add(name);
      return Promise.resolve(() => {});
    },
    channelFactory: () => ({ onmessage: null }) as never,
  });
  for (const [name, member] of Object.entries(client) as [keyof BackendClient, (...args: unknown[]) => unknown][]) {
    if (name === 'currentWindowLabel' || name === 'createPlaybackChannel') continue;
    // Parsers refuse the recorded null; only the name matters here.
    await Promise.resolve(member(() => {}, null)).catch(() => {});
  }
  return { commands: [...commands].sort(), events: [...events].sort() };
}

describe('grants against the pages', () => {
  test.each(WINDOWS)('the %s window is granted what its page uses, and only that', (window) => {
    const uses = PAGE_USES[window];
    const expected = [...Object.keys(uses.commands), ...(window === 'controls' ? GRANTED_UNUSED : [])].sort();
    expect(grantedTo(window)).toEqual(expected);
    // A page that follows events is on the listeners' list; one that follows
    // none is not.
    expect(manifest.listeners.includes(window)).toBe(Object.keys(uses.events).length > 0);
  });

  test('the commands kept for other callers are granted to the controls window and used by no page', () => {
    for (const name of GRANTED_UNUSED) {
      expect(manifest.commands.find((c) => c.name === name)?.window, name).toBe('controls');
      for (const window of WINDOWS) expect(Object.keys(PAGE_USES[window].commands), `${window}: ${name}`).not.toContain(name);
    }
    // The tray's and the shortcuts' commands belong to no window.
    expect(manifest.commands.filter((c) => c.window === null).map((c) => c.name).sort()).toEqual([
      'set_click_through',
      'toggle_status_ui',
    ]);
  });

  test("the page client reaches exactly the table's commands and events", async () => {
    const reach = await clientReach();
    const tableCommands = new Set(WINDOWS.flatMap((w) => Object.keys(PAGE_USES[w].commands)));
    const tableEvents = new Set(WINDOWS.flatMap((w) => Object.keys(PAGE_USES[w].events)));
    expect(reach.commands).toEqual([...tableCommands].sort());
    expect(reach.events).toEqual([...tableEvents].sort());
    // Every event the native side sends to the pages is followed by one.
    expect([...tableEvents].sort()).toEqual(Object.values(EVENT_NAMES).sort());
  });
});
