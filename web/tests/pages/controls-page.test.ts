// The whole controls page in Chromium: the built page and its own script over
// the shell's bridge script with a stub of the native side, under the pages'
// policy, with Playwright's clock. Screenshots in
// build/web-screenshots/controls-page-*.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';

import { distDir, saveScreenshot, serveFolder, useChromium, type FolderServer } from '../support/index.js';
import {
  CAPABILITIES,
  COMPACT,
  EXPANDED,
  openControls as openControlsWith,
  type ControlsOptions,
} from '../support/controls-page.js';

describe('controls page in Chromium', () => {
  const browser = useChromium();
  let server: FolderServer;
  beforeAll(async () => {
    server = await serveFolder(distDir);
  });
  afterAll(() => server.close());
  const openControls = (options: ControlsOptions = {}) => openControlsWith(browser(), server, options);

  test('screenshots: the dialog at the expanded size', async () => {
    const { page, controls } = await openControls({
      viewport: EXPANDED,
      capabilities: CAPABILITIES['linux'],
      answers: {
        list_system_audio_sources: {
          value: [
            { id: 'firefox', name: 'Firefox', bundleId: 'org.mozilla.firefox' },
            { id: 'spotify', name: 'Spotify', bundleId: 'com.spotify.Client' },
          ],
        },
      },
    });
    console.log(await controls.commands());
    await page.click('#btn-settings');
    console.log(await controls.commands());
    await expect.poll(() => controls.dialogOpen()).toBe(true);
    console.log('open');
    await saveScreenshot(page, 'controls-page-dialog-expanded', { transparent: true });
    console.log('shot');
    await page.setViewportSize(COMPACT);
    await page.click('#btn-settings-cancel');
    await expect.poll(() => controls.dialogOpen()).toBe(false);
    await saveScreenshot(page, 'controls-page-compact', { transparent: true });
  });
});
