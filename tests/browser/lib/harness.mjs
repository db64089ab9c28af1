// Shared pieces of the page tests: the simulated iPhone, the program in headless
// mode, and Debian's chromium driven by playwright-core (never a downloaded browser).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import crypto from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ARTIFACTS = path.resolve(here, '..', 'artifacts');
export const BUILD_DIR = process.env.VELMORA_BUILD_DIR || path.resolve(here, '../../../build');
export const BIN = path.join(BUILD_DIR, 'bin');
export const UDID = '00008140-001A2B3C4D5E6F70';
export const PHONE_NAME = process.env.VELMORA_TEST_PHONE_NAME || 'Test iPhone';
// The Windows program, when the tests drive it under Wine (tests/windows/run.sh); the
// simulated iPhone and the checks on disk stay on this side.
export const WINE_APP = process.env.VELMORA_WINE_APP || '';
// A folder of this side as the Windows program names it: Wine's Z: drive is the root.
export const windowsPath = (p) => 'Z:' + p.replaceAll('/', '\\');
// A folder of this side as the program under test names it: itself on Linux; under
// Wine its Z: path, or a path on the drive letter run.sh gave the small drive.
export function appPath(p) {
  if (!WINE_APP) return p;
  const small = process.env.VELMORA_TEST_SMALL_DEST, drive = process.env.VELMORA_TEST_SMALL_DRIVE;
  if (small && drive && (p === small || p.startsWith(small + '/'))) return drive + '\\' + p.slice(small.length + 1).replaceAll('/', '\\');
  return windowsPath(p);
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-page-' + prefix + '-'));
}

// Writes `count` camera-roll files of `size` random bytes under dcim/100APPLE, one
// minute apart in time (IMG_0001 the oldest), and returns their names and digests.
export function makeCameraRoll(root, count, size) {
  const start = Date.UTC(2024, 4, 18, 10, 0, 0) / 1000;
  const folder = path.join(root, 'DCIM', '100APPLE');
  fs.mkdirSync(folder, { recursive: true });
  const files = {};
  const times = {};
  for (let i = 1; i <= count; i++) {
    const name = 'IMG_' + String(i).padStart(4, '0') + '.JPG';
    const data = crypto.randomBytes(size);
    fs.writeFileSync(path.join(folder, name), data);
    fs.utimesSync(path.join(folder, name), start + 60 * i, start + 60 * i);
    files[name] = digest(data);
    times[name] = start + 60 * i;
  }
  return { dcim: path.join(root, 'DCIM'), files, times };
}

export const digest = (data) => crypto.createHash('sha256').update(data).digest('hex');

// Every regular file below `root`, as name -> digest (names are unique in the
// tests' camera rolls). Partial copies are listed under their own names.
export function filesBelow(root, what = (p) => digest(fs.readFileSync(p))) {
  const out = {};
  const walk = (dir) => {
    let entries = [];
    try { entries = fs.readdirSync(dir, { withFileTypes: true }); } catch { return; }
    for (const e of entries) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile()) out[e.name] = what(p);
    }
  };
  walk(root);
  return out;
}

// Every regular file below `root`, as name -> modification time in whole seconds.
export const timesBelow = (root) => filesBelow(root, (p) => Math.floor(fs.statSync(p).mtimeMs / 1000));

// Starts a child whose first stdout line is its address; resolves with it.
function startChild(cmd, args, options, what) {
  const child = spawn(cmd, args, { ...options, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; if (stderr.length > 20000) stderr = stderr.slice(-20000); });
  const lines = readline.createInterface({ input: child.stdout });
  const first = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(what + ' printed no address within 30 s. stderr:\n' + stderr)), 30000);
    lines.once('line', (line) => { clearTimeout(timer); resolve(line.trim()); });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`${what} ended (${code ?? signal}) before printing its address. stderr:\n${stderr}`));
    });
  });
  lines.on('line', () => {});  // keep draining
  return {
    child,
    first,
    stderr: () => stderr,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const gone = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      const t = setTimeout(() => child.kill('SIGKILL'), 5000);
      await gone;
      clearTimeout(t);
    },
  };
}

export async function startSim(scenario, dir) {
  const file = path.join(dir, 'scenario.json');
  fs.writeFileSync(file, JSON.stringify(scenario, null, 2));
  const sim = startChild(path.join(BIN, 'velmora-phone-sim'), ['--scenario', file, '--port', '0'], {}, 'velmora-phone-sim');
  sim.address = await sim.first;
  return sim;
}

// The program in headless mode with its own data and home folders; `url` is the
// page address with the secret, as the program printed it.
export async function startApp(simAddress, dir, extraEnv = {}) {
  const home = path.join(dir, 'home');
  const data = path.join(dir, 'data');
  fs.mkdirSync(home, { recursive: true });
  fs.mkdirSync(data, { recursive: true });
  const inherited = { ...process.env };
  delete inherited.VELMORA_PORT;
  delete inherited.DUNMARROW_DEMO;
  const env = {
    ...inherited,
    VELMORA_HEADLESS: '1',
    LOCALAPPDATA: WINE_APP ? windowsPath(data) : data,
    HOME: home,
    USBMUXD_SOCKET_ADDRESS: simAddress,
    ...(WINE_APP ? { USERPROFILE: windowsPath(home) } : {}),
    ...extraEnv,
  };
  const app = WINE_APP
    ? startChild('wine', [WINE_APP], { env, cwd: dir }, 'velmora.exe (headless, under Wine)')
    : startChild(path.join(BIN, 'velmora'), [], { env, cwd: dir }, 'velmora (headless)');
  app.url = await app.first;
  const m = /^http:\/\/127\.0\.0\.1:(\d+)\/#token=([0-9a-f]+)$/.exec(app.url);
  if (!m) throw new Error('unexpected page address: ' + app.url);
  app.origin = 'http://127.0.0.1:' + m[1];
  app.port = Number(m[1]);
  app.token = m[2];
  app.home = home;
  app.data = data;
  app.defaultDest = path.join(home, 'Velmora Backups');
  app.defaultDestShown = WINE_APP ? windowsPath(app.defaultDest) : app.defaultDest;
  return app;
}

export async function launchBrowser(dir) {
  const userData = path.join(dir, 'chromium-profile');
  const context = await chromium.launchPersistentContext(userData, {
    executablePath: process.env.VELMORA_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
    viewport: { width: 1280, height: 960 },
  });
  const page = context.pages()[0] || await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
  return { context, page, problems };
}

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, name + '.png'), fullPage: true });
}

// One whole setting: phone, program, browser; `close` stops all and removes the
// temporary folder. `scenario` may be a function of the camera roll made here.
// `prepare(dataDir, roll)` runs before the program starts, to leave what an earlier
// run would have left in its data folder.
export async function openSession(name, { scenario, files = 3, size = 200 * 1024, device = {}, env = {}, browser = true, prepare } = {}) {
  const dir = tempDir(name);
  const roll = makeCameraRoll(dir, files, size);
  const sc = typeof scenario === 'function' ? scenario(roll) : scenario || { devices: [{ udid: UDID, name: PHONE_NAME, dcim: roll.dcim, ...device }] };
  const stops = [];
  const session = { dir, roll, async close() {
    for (const s of stops.reverse()) { try { await s(); } catch { /* best effort */ } }
    fs.rmSync(dir, { recursive: true, force: true });
  } };
  try {
    session.sim = await startSim(sc, dir);
    stops.push(() => session.sim.stop());
    if (prepare) await prepare(path.join(dir, 'data'), roll);
    session.app = await startApp(session.sim.address, dir, env);
    stops.push(() => session.app.stop());
    if (browser) {
      const b = await launchBrowser(dir);
      stops.push(() => b.context.close());
      session.page = b.page;
      session.problems = b.problems;
      // Toasts leave after a few seconds: record every one the page shows.
      await session.page.addInitScript(() => {
        window.__toastsSeen = [];
        document.addEventListener('DOMContentLoaded', () => {
          const stack = document.getElementById('toasts');
          if (!stack) return;
          new MutationObserver((records) => {
            for (const r of records) for (const n of r.addedNodes) {
              const m = n.querySelector && n.querySelector('.tmsg');
              if (m) window.__toastsSeen.push(m.textContent);
            }
          }).observe(stack, { childList: true });
        });
      });
      await session.page.goto(session.app.url);
      await session.page.waitForSelector('body[data-ready="1"]', { timeout: 15000 });
    }
  } catch (e) {
    const logs = (session.app ? '\napp stderr:\n' + session.app.stderr() : '') + (session.sim ? '\nsim stderr:\n' + session.sim.stderr() : '');
    await session.close();
    e.message += logs;
    throw e;
  }
  return session;
}

// Waits until all four checks passed and the start control is on.
export async function waitReady(page) {
  await page.waitForFunction(() => {
    const rows = document.querySelectorAll('#check-list li.check');
    return rows.length === 4 && [...rows].every((r) => r.classList.contains('ok'))
      && !document.querySelector('[data-start="photos"]').disabled;
  }, null, { timeout: 45000 });
}

export const logTexts = (page) => page.$$eval('#log li .tx', (n) => n.map((x) => x.textContent));
// Every toast the page has shown since it loaded, in order.
export const toastsSeen = (page) => page.evaluate(() => window.__toastsSeen.slice());

export async function waitToast(page, text, timeout = 60000) {
  await page.waitForFunction((t) => window.__toastsSeen.includes(t), text, { timeout });
}
export async function waitLog(page, text, timeout = 60000) {
  await page.waitForFunction((t) => [...document.querySelectorAll('#log li .tx')].some((n) => n.textContent.includes(t)),
    text, { timeout, polling: 100 });
}

// Types one line into the simulated iPhone's console ("lock UDID", "unplug UDID", ...).
export function simCommand(session, line) {
  session.sim.child.stdin.write(line + '\n');
}
