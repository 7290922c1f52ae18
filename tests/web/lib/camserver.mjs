// camserver as a child process on a free loopback port, with one simulated
// camera and the fast clock.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(here, '..', '..', '..');

export function camserverPath() {
  const p = process.env.CAMSERVER;
  if (!p) throw new Error('CAMSERVER must name the camserver executable (the build\'s bin/camserver)');
  if (!fs.existsSync(p)) throw new Error(`CAMSERVER=${p} does not exist`);
  return p;
}

// One exa-ultra (512 x 512) acquiring full frames, cooling toward -60 C.
// NO.TRIGGER.HOLD: on a loaded machine the fast clock can stretch the time
// between images past the supervisor's limit of six update periods, which
// would take the camera offline in the middle of a test.
export function configText({ webDir, tokenFile, camera = {} }) {
  const cam = {
    'CAMERA.ID': '0', 'INIT.PATH': '"/usr/local/etc/quorin"', EXPOSURE: '0.2', 'ACQ.MODE': '5',
    'READ.MODE': '4', 'TRIGGER.MODE': '0', 'N.ACCUM': '1', HBIN: '1', VBIN: '1', 'X.START': '1',
    'X.END': '512', 'Y.START': '1', 'Y.END': '512', 'TEMP.SET': '-60', 'COOLER.ON': '1',
    'SAVE.IMAGE': '0', START: '1', 'NO.TRIGGER.HOLD': '1', ...camera,
  };
  const server = [
    'update_period_ms = 1000', 'bind = "127.0.0.1"', 'port = 0', 'data_dir = "data"',
    `web_dir = "${webDir}"`, ...(tokenFile ? [`token_file = "${tokenFile}"`] : []),
  ];
  return `[server]\n${server.join('\n')}\n\n[CAM1]\nfct_code = 801\n${Object.entries(cam).map(([k, v]) => `${k} = ${v}`).join('\n')}\n`;
}

export async function startCamserver({ clockScale = 10, token = '', camera = {} } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'web-test-camserver-'));
  let tokenFile = '';
  if (token) {
    tokenFile = path.join(dir, 'token');
    fs.writeFileSync(tokenFile, `${token}\n`, { mode: 0o600 });
  }
  const conf = path.join(dir, 'camserver.conf');
  fs.writeFileSync(conf, configText({ webDir: path.join(REPO, 'web'), tokenFile, camera }));
  const env = { ...process.env, VAROX_CLOCK_SCALE: String(clockScale), QCAM_SIM_CAMERAS: 'exa-ultra:10001' };
  const child = spawn(camserverPath(), ['--config', conf], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '', err = '';
  child.stdout.on('data', (d) => { out += d.toString('latin1'); });
  child.stderr.on('data', (d) => { err += d.toString('latin1'); });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));

  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`camserver did not start within 30 s:\n${out}\n${err}`)), 30000);
    const check = () => {
      const m = /serving http:\/\/127\.0\.0\.1:(\d+)\//.exec(out);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    };
    child.stdout.on('data', check);
    exited.then((code) => { clearTimeout(timer); reject(new Error(`camserver exited (${code}):\n${out}\n${err}`)); });
  });

  const url = `http://127.0.0.1:${port}`;
  return {
    url,
    dir,
    log: () => err,
    async api(method, p, body, headers = {}) {
      const res = await fetch(url + p, {
        method,
        headers: { ...(body !== undefined ? { 'Content-Type': 'application/json' } : {}), ...headers },
        body: body !== undefined ? JSON.stringify(body) : undefined,
      });
      const text = await res.text();
      return { status: res.status, json: text ? JSON.parse(text) : null };
    },
    async property(name) {
      const r = await this.api('GET', `/api/locations/CAM1/properties/${name}`);
      if (r.status !== 200) throw new Error(`GET ${name}: ${r.status} ${JSON.stringify(r.json)}`);
      return r.json;
    },
    // SIGTERM, then the clean stop (warm-up at the fast clock); SIGKILL after 60 s.
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const t = setTimeout(() => child.kill('SIGKILL'), 60000);
        const code = await exited;
        clearTimeout(t);
        fs.rmSync(dir, { recursive: true, force: true });
        return code;
      }
      fs.rmSync(dir, { recursive: true, force: true });
      return child.exitCode;
    },
  };
}
