// Finds playwright-core: in node_modules beside package.json (after `npm ci`
// in tests/web), or in the directory named by WEB_NODE_MODULES_DIR, which the
// CMake test set-up fills with `npm ci` from the same lock file.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export function loadPlaywright() {
  const roots = [process.env.WEB_NODE_MODULES_DIR, path.join(here, '..')].filter(Boolean);
  for (const root of roots) {
    if (fs.existsSync(path.join(root, 'node_modules', 'playwright-core', 'package.json'))) {
      return createRequire(path.join(root, 'package.json'))('playwright-core');
    }
  }
  throw new Error(`playwright-core not found in ${roots.join(' or ')}: run "npm ci" in tests/web`);
}
