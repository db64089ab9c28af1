// A stand-in for the application's bridge, for working on the page without a phone:
// serves velmora/ui and answers /api/* from a scripted state record.
//   node tests/browser/mock-app.mjs [port]   -> prints the page address
// Not used by the test suite, which drives the real program.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.resolve(here, '../../velmora/ui');
const token = crypto.randomBytes(32).toString('hex');
const port = Number(process.argv[2] || 0);

let seq = 0;
const log = [];
const toasts = [];
const ts = () => new Date().toLocaleTimeString('en-US');
const addLog = (icon, text, size = null) => { seq += 1; log.push({ seq, icon, text, ts: ts(), size }); if (log.length > 400) log.shift(); };
const addToast = (type, msg) => toasts.push({ type, msg });

const S = {
  app: { name: 'Velmora', version: '1.0.2', demo: false },
  checks: [], checks_running: true, ready: false, device: null,
  dest: '/home/user/Velmora Backups',
  options: { photo_layout: 'one', msg_media_layout: 'by_contact', delete_after: false, device_backup_in_dest: false, icloud_engine: false },
  dest_free_gb: null, running: false, mode: null, pct: 0, status: 'Running system check...',
  stats: { items_done: 0, items_total: 0, found: 0, bytes: 0, phase: null, elapsed: 0, speed_mbps: 0 },
  log_seq: 0, last_backup: null, messages_index: null, need_password: false, icloud_email: '',
  disk_full: null, archive: null, outcome: null, trial: null, dest_free_bytes: null,
  update: { state: 'idle', version: null, notes: '', pct: 0, size_mb: 0, mandatory: false, error: null, dismissed: false },
  folder_dialog: null,
};

setTimeout(() => {
  S.checks = [
    { name: 'Apple iPhone driver & device service', ok: true, detail: 'usbmuxd is answering on 127.0.0.1:27015', fix: '' },
    { name: 'Free disk space', ok: true, detail: '212.4 GB free on /home', fix: '' },
    { name: 'iPhone connected', ok: true, detail: '1 device over USB', fix: '' },
    { name: 'iPhone trusts this PC', ok: true, detail: "Paired with Tovik's iPhone", fix: '' },
  ];
  S.device = { name: "Tovik's iPhone", ios: '18.6', model: 'iPhone17,2', udid: '00008140-0012345678901234', connection: 'USB', model_name: 'iPhone 16 Pro Max' };
  S.checks_running = false; S.ready = true; S.dest_free_gb = 212.4; S.status = 'Ready.';
  addLog('info', 'System check passed.');
}, 1200);

let stop = false;
let folderWaiter = null;
function waitFolder(start) {
  S.folder_dialog = { start };
  return new Promise((resolve) => { folderWaiter = resolve; });
}

async function run(mode, recent, fillDisk) {
  S.running = true; S.mode = mode; S.pct = 0; stop = false; S.disk_full = null; S.outcome = null; S.trial = recent || null;
  const started = Math.floor(Date.now() / 1000);
  S.stats = { items_done: 0, items_total: 0, found: 0, bytes: 0, phase: 'photos', elapsed: 0, speed_mbps: 0 };
  const t0 = Date.now();
  addLog('phase', 'Photo backup');
  addLog('spin', 'Scanning /DCIM ...');
  const total = recent || 40;
  S.stats.items_total = total;
  for (let i = 1; i <= total; i++) {
    await new Promise((r) => setTimeout(r, 150));
    if (stop) { addToast('warning', 'Backup stopped.'); addLog('warn', 'Backup stopped by user.'); break; }
    if (fillDisk && i === 12) {
      S.disk_full = { dest: S.dest + '/Photos/Tovik\'s iPhone', copied: 11, remaining_gb: 5.3, free_gb: 0.0 };
      addToast('warning', 'Backup disk is full - 11 files saved. Pick another drive to continue.');
      addLog('warn', `DISK FULL on ${S.disk_full.dest}: 11 files copied, 5.3 GB still to go.`);
      break;
    }
    S.stats.items_done = i; S.stats.bytes += 3.2 * 1048576; S.pct = (100 * i) / total;
    S.stats.elapsed = Math.floor((Date.now() - t0) / 1000); S.stats.speed_mbps = 21.3;
    S.status = `[${i}/${total}] Copying IMG_${1000 + i}.HEIC`;
    addLog('copy', S.status, '3.2 MB');
    if (i === total) { addToast('success', 'Backup complete!'); addLog('done', 'Backup complete!'); S.pct = 100; S.last_backup = { when: 'Dec 15, 2026 - 02:40 AM', used_gb: 1.2 }; }
  }
  S.archive = { items: S.stats.items_done, gb: 0.1, volumes: ['/'] };
  S.outcome = stop ? { kind: 'stopped', text: 'Backup stopped.' }
    : S.disk_full ? { kind: 'disk_full', text: 'Backup disk is full - 11 files saved. Pick another drive to continue.' }
    : { kind: 'success', text: 'Backup complete!' };
  Object.assign(S.outcome, {
    mode, trial: recent || null, failed: 0, problems: [], why: null, folder: S.dest + "/Photos/Tovik's iPhone",
    done: S.stats.items_done + ' new photos and videos, ' + (3.2 * S.stats.items_done).toFixed(0) + ' MB',
  });
  history.unshift({
    started, ended: Math.floor(Date.now() / 1000), when: 'Dec 15, 2026 - 02:40 AM', duration: Math.floor(Date.now() / 1000) - started,
    phone: "Tovik's iPhone", mode, engine: 'usb', trial: recent || 0, items: S.stats.items_done, bytes: S.stats.bytes,
    messages: null, outcome: S.outcome.kind, text: S.outcome.text, done: S.outcome.done,
  });
  S.running = false; S.mode = null; S.trial = null;
}
const history = [];

const methods = {
  poll(since = 0) {
    const { folder_dialog, ...rest } = S;
    const snap = { ...structuredClone(rest), log_seq: seq, folder_dialog };
    snap.log_new = log.filter((e) => e.seq > since);
    snap.toasts_new = toasts.splice(0);
    if (process.env.MOCK_ICLOUD === '1') snap.icloud = { email: S.icloud_email, signed_in: false, signin: { mfa_needed: false, done: false, ok: false, error: '' } };
    return snap;
  },
  set_option(k, v) { if (!(k in S.options)) return false; S.options[k] = v; return true; },
  rerun_checks() { S.checks_running = true; setTimeout(() => { S.checks_running = false; }, 800); return true; },
  async browse_dest() { const p = await waitFolder(S.dest); if (p) S.dest = p; return S.dest; },
  list_folders(p) {
    try {
      const names = fs.readdirSync(p, { withFileTypes: true }).filter((d) => d.isDirectory() && !d.name.startsWith('.')).map((d) => d.name).sort();
      const parent = path.dirname(p) === p ? null : path.dirname(p);
      return { path: path.resolve(p), parent, folders: names };
    } catch (e) { return { error: 'Cannot open ' + p + ': ' + e.code }; }
  },
  folder_dialog_answer(p) { S.folder_dialog = null; if (folderWaiter) folderWaiter(p); folderWaiter = null; return true; },
  start_backup(mode) { if (!S.ready || S.running) return false; run(mode, 0, process.env.MOCK_DISK_FULL === '1'); return true; },
  usb_test_run(n = 10) { if (!S.ready || S.running) return false; run('photos', n, false); return true; },
  stop_backup() { stop = true; S.status = 'Stopping after the current file...'; return true; },
  async continue_on_new_disk(mode = 'photos') { const p = await waitFolder(S.dest); if (p) S.dest = p; S.disk_full = null; run(mode, 0, false); return true; },
  dismiss_disk_full() { S.disk_full = null; return true; },
  open_dest() { return { result: 'opened' }; },
  open_messages() { return { result: 'missing', message: 'No messages export yet. Back up messages first.' }; },
  open_full_log() { return { result: 'opened' }; },
  check_encryption() { return false; },
  cache_info() { return { path: '/home/you/.local/share/Velmora/MobileBackup', files: 0, gb: 0.0 }; },
  open_cache() { return { result: 'opened' }; },
  backup_history() { return history.slice(0, 200); },
  open_run_folder() { return S.outcome && S.outcome.folder ? { result: 'opened' } : { result: 'missing', message: 'That folder is not there any more.' }; },
  update_check() { S.update.state = 'checking'; setTimeout(() => { Object.assign(S.update, { state: 'available', version: '1.1.0', notes: 'Faster copies and a new look.', size_mb: 84.2 }); }, 800); return true; },
  update_dismiss() { S.update.dismissed = true; return true; },
};

const types = { '.html': 'text/html; charset=utf-8', '.css': 'text/css', '.js': 'text/javascript' };
const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://x');
  if (req.method === 'POST' && url.pathname.startsWith('/api/')) {
    if (req.headers['x-velmora-token'] !== token) { res.writeHead(403); res.end('{"error":"token"}'); return; }
    let body = '';
    for await (const c of req) body += c;
    const name = url.pathname.slice(5);
    const fn = methods[name];
    if (!fn) { res.writeHead(404, { 'Content-Type': 'application/json' }); res.end(JSON.stringify({ error: 'Unknown method: ' + name })); return; }
    const out = await fn(...JSON.parse(body || '[]'));
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(out === undefined ? null : out));
    return;
  }
  const rel = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
  const file = path.join(ui, rel);
  if (!file.startsWith(ui) || !fs.existsSync(file)) { res.writeHead(404); res.end(); return; }
  res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
  res.end(fs.readFileSync(file));
});
server.listen(port, '127.0.0.1', () => {
  console.log(`http://127.0.0.1:${server.address().port}/#token=${token}`);
});
