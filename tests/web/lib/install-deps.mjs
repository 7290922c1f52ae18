// `npm ci` of tests/web's lock file into a directory of the build, unless that
// directory already holds an install of the same lock file.
//   node install-deps.mjs SOURCE_DIR TARGET_DIR
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const [src, dst] = process.argv.slice(2);
if (!src || !dst) {
  console.error('usage: install-deps.mjs SOURCE_DIR TARGET_DIR');
  process.exit(2);
}
const lock = fs.readFileSync(path.join(src, 'package-lock.json'), 'utf8');
const stamp = path.join(dst, 'node_modules', '.installed-lock.json');
if (fs.existsSync(stamp) && fs.readFileSync(stamp, 'utf8') === lock) {
  console.log(`web test packages up to date in ${dst}`);
  process.exit(0);
}
fs.mkdirSync(dst, { recursive: true });
for (const f of ['package.json', 'package-lock.json']) fs.copyFileSync(path.join(src, f), path.join(dst, f));
const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';
try {
  // playwright-core installs no browser of its own; this just makes sure of it
  execFileSync(npm, ['ci', '--no-audit', '--no-fund', '--prefer-offline'], {
    cwd: dst,
    stdio: 'inherit',
    env: { ...process.env, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD: '1' },
  });
} catch (e) {
  console.error(`npm ci in ${dst} failed: the web page test needs playwright-core from the npm registry`);
  process.exit(1);
}
fs.writeFileSync(stamp, lock);
console.log(`web test packages installed in ${dst}`);
