// Where the page tests find the built front end and keep their pictures.
import { join } from 'node:path';

import { repoDir } from '../../scripts/manifest.mjs';

export { repoDir, webDir } from '../../scripts/manifest.mjs';

// The folder scripts/run-web-tests builds into (the same build script as the
// application's); SORVANEL_WEB_DIST points elsewhere.
export const distDir = process.env['SORVANEL_WEB_DIST'] ?? join(repoDir, 'build', 'web-tests');

// Screenshots are build artefacts, kept after the run for people to look at.
export const screenshotDir = join(repoDir, 'build', 'web-screenshots');
