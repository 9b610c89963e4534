// The page tests load the built front end. scripts/run-web-tests builds it
// and says where (SORVANEL_WEB_DIST); a run of vitest alone builds it here,
// so it never tests a stale build.
import { buildWeb } from '../../scripts/build.mjs';
import { distDir } from './paths.js';

export default async function setup(): Promise<void> {
  if (process.env['SORVANEL_WEB_DIST'] === undefined) await buildWeb(distDir);
}
