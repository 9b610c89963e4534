// The page tests load the built front end; build it when nobody did.
import { existsSync } from 'node:fs';
import { join } from 'node:path';

import { buildWeb } from '../../scripts/build.mjs';
import { distDir } from './paths.js';

export default async function setup(): Promise<void> {
  if (!existsSync(join(distDir, 'index.html'))) await buildWeb(distDir);
}
