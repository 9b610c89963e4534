// Screenshots of pages as people see them, kept in build/web-screenshots/.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import type { Page } from 'playwright-core';

import { screenshotDir } from './paths.js';

export interface ScreenshotOptions {
  // Leave what the page does not paint transparent, as in the desktop's
  // transparent windows.
  transparent?: boolean;
}

export async function saveScreenshot(page: Page, name: string, options: ScreenshotOptions = {}): Promise<string> {
  mkdirSync(screenshotDir, { recursive: true });
  const path = join(screenshotDir, `${name}.png`);
  // caret 'initial': the default hides the caret with an injected <style>,
  // which the pages' policy blocks (and the trap would report).
  await page.screenshot({ path, caret: 'initial', omitBackground: options.transparent ?? false });
  return path;
}
