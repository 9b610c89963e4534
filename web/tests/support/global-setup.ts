// The page tests load the built front end. scripts/run-web-tests builds it
// and says where (SORVANEL_WEB_DIST); a run of vitest alone builds it here,
// so it never tests a stale build. The run's pictures start from an empty
// folder, and the contact sheet is written once every test has finished.
import { rmSync } from 'node:fs';

import { buildWeb } from '../../scripts/build.mjs';
import { writeContactSheet } from './contact-sheet.js';
import { distDir, screenshotDir } from './paths.js';

export default async function setup(): Promise<() => void> {
  if (process.env['SORVANEL_WEB_DIST'] === undefined) await buildWeb(distDir);
  rmSync(screenshotDir, { recursive: true, force: true });
  return () => writeContactSheet(screenshotDir);
}
