// An update offered in the page, downloaded with progress from a local HTTPS server
// and handed to a recording program in place of the system's package installer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { openSession, screenshot, tempDir, waitToast, waitLog } from '../lib/harness.mjs';

// The signed form of a flat manifest of ASCII strings, integers and booleans:
// keys sorted, no whitespace, behind the signing prefix.
function canonical(manifest) {
  const sorted = {};
  for (const k of Object.keys(manifest).filter((k) => k !== 'signature').sort()) sorted[k] = manifest[k];
  return Buffer.from('velmora-update-v1:' + JSON.stringify(sorted), 'ascii');
}

// A throwaway certificate for localhost and an HTTPS server whose installer routes
// send half the file, then wait until the test lets them finish: setup.deb with its
// length announced, unsized.deb without.
async function startUpdateServer(dir, installer) {
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-days', '2', '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1',
    '-keyout', key, '-out', cert], { stdio: 'ignore' });
  let release;
  const released = new Promise((r) => { release = r; });
  const state = { manifest: '', agents: [] };
  const server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, async (req, res) => {
    state.agents.push(req.headers['user-agent']);
    if (req.url === '/manifest') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(state.manifest);
    } else if (req.url === '/files/setup.deb' || req.url === '/files/unsized.deb') {
      const half = Math.floor(installer.length / 2);
      const headers = { 'Content-Type': 'application/octet-stream' };
      if (req.url === '/files/setup.deb') headers['Content-Length'] = installer.length;
      res.writeHead(200, headers);
      res.write(installer.subarray(0, half));
      await released;
      res.end(installer.subarray(half));
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, state, release, ca: cert, origin: 'https://localhost:' + server.address().port };
}

test('an update is offered, downloaded with progress and handed to the installer', async () => {
  const dir = tempDir('update');
  const installer = crypto.randomBytes(3 * 1024 * 1024);
  const updates = await startUpdateServer(dir, installer);
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const rawPublic = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('hex');
  const manifest = {
    version: '1.0.3',
    url: updates.origin + '/files/setup.deb',
    sha256: crypto.createHash('sha256').update(installer).digest('hex'),
    size: installer.length,
    notes: 'Faster photo copies and a clearer log.',
    mandatory: false,
  };
  manifest.signature = crypto.sign(null, canonical(manifest), privateKey).toString('hex');
  updates.state.manifest = JSON.stringify(manifest);

  // The recording program stands in for pkexec: it writes its arguments, each ended
  // by a NUL (the fixed root step spans several lines), and the bytes of the copy it
  // is handed.
  const record = path.join(dir, 'installer-args.txt');
  const fake = path.join(dir, 'fake-installer');
  fs.writeFileSync(fake, `#!/bin/sh\ncat "$8" > '${record}.copy'\nprintf '%s\\0' "$@" > '${record}.tmp'\nmv '${record}.tmp' '${record}'\n`, { mode: 0o755 });

  const s = await openSession('update', {
    env: {
      VELMORA_UPDATE_URL: updates.origin + '/manifest',
      VELMORA_UPDATE_TEST_HOST: 'localhost',
      VELMORA_UPDATE_TEST_PUBLIC_KEY: rawPublic,
      VELMORA_UPDATE_TEST_CA_FILE: updates.ca,
      VELMORA_UPDATE_TEST_INSTALLER: fake,
    },
  });
  try {
    const { page, app } = s;
    // No check has run yet on this computer, so the start-up check offers it.
    const pill = page.locator('#update-slot .update-pill');
    await pill.filter({ hasText: 'Version 1.0.3 is available (3.0 MB)' }).waitFor({ timeout: 90000 });
    assert.equal(await page.textContent('#update-slot .update-notes'), manifest.notes);
    await waitLog(page, 'Version 1.0.3 is available (3.0 MB).');
    await screenshot(page, '08-update-offered');

    await page.click('#update-slot button:has-text("Download")');
    // Half the file has arrived: the bar stands at 50 % until the server goes on.
    const bar = page.locator('#update-slot [role="progressbar"]');
    await page.waitForFunction(() => {
      const b = document.querySelector('#update-slot [role="progressbar"]');
      return b && Number(b.getAttribute('aria-valuenow')) === 50;
    }, null, { timeout: 60000 });
    assert.match(await pill.textContent(), /Downloading 1\.0\.3.*50%/);
    await screenshot(page, '08-update-downloading');
    assert.equal(await bar.count(), 1);
    updates.release();

    await waitToast(page, 'Update downloaded. Click Install to finish.');
    await pill.filter({ hasText: 'Version 1.0.3 is ready' }).waitFor({ timeout: 60000 });
    await waitLog(page, 'Version 1.0.3 is ready to install.');
    const saved = path.join(app.data, 'Velmora', 'updates', 'Velmora-Setup-1.0.3.deb');
    assert.ok(fs.readFileSync(saved).equals(installer), 'the proven installer is on disk');
    await screenshot(page, '08-update-ready');

    const ended = new Promise((r) => app.child.once('exit', r));
    await page.click('#update-slot button:has-text("Install")');
    await waitToast(page, 'Installing the update...');
    // Served headless, the program hands over and ends by itself.
    await ended;
    // pkexec, the fixed root step, then the signed hash, the size and a proven copy.
    const args = fs.readFileSync(record, 'utf8').split('\0').slice(0, -1);
    assert.equal(args.length, 8);
    assert.deepEqual([args[0], args[1], args[2], args[4], args[5], args[6]],
      ['pkexec', '/bin/sh', '-c', 'velmora-update', manifest.sha256, String(installer.length)]);
    assert.equal(path.basename(args[7]), path.basename(saved));
    assert.notEqual(path.dirname(args[7]), path.dirname(saved));
    assert.ok(fs.readFileSync(record + '.copy').equals(installer), 'the copy handed over is the proven installer');
    assert.ok(updates.state.agents.every((a) => a === 'Velmora/1.0.2'), updates.state.agents.join(', '));
    assert.deepEqual(s.problems.filter((p) => !/Failed to fetch|ERR_CONNECTION_REFUSED|net::/.test(p)), []);
  } finally {
    updates.release();
    updates.server.close();
    updates.server.closeAllConnections?.();
    await s.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a download of unknown size shows the bytes received', async () => {
  const dir = tempDir('update-unsized');
  const installer = crypto.randomBytes(3 * 1024 * 1024);
  const updates = await startUpdateServer(dir, installer);
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const rawPublic = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('hex');
  // Neither the manifest nor the server says how large it is.
  const manifest = {
    version: '1.0.3',
    url: updates.origin + '/files/unsized.deb',
    sha256: crypto.createHash('sha256').update(installer).digest('hex'),
    notes: 'Faster photo copies.',
    mandatory: false,
  };
  manifest.signature = crypto.sign(null, canonical(manifest), privateKey).toString('hex');
  updates.state.manifest = JSON.stringify(manifest);

  const s = await openSession('update-unsized', {
    env: {
      VELMORA_UPDATE_URL: updates.origin + '/manifest',
      VELMORA_UPDATE_TEST_HOST: 'localhost',
      VELMORA_UPDATE_TEST_PUBLIC_KEY: rawPublic,
      VELMORA_UPDATE_TEST_CA_FILE: updates.ca,
    },
  });
  try {
    const { page } = s;
    const pill = page.locator('#update-slot .update-pill');
    await pill.filter({ hasText: 'Version 1.0.3 is available' }).waitFor({ timeout: 90000 });
    await page.click('#update-slot button:has-text("Download")');
    // Half the file has arrived: the pill counts it, with no bar stuck at 0 %.
    await pill.filter({ hasText: '1.5 MB received' }).waitFor({ timeout: 60000 });
    assert.match(await pill.textContent(), /Downloading 1\.0\.3/);
    assert.equal(await page.locator('#update-slot [role="progressbar"]').count(), 0);
    await screenshot(page, '08-update-unsized');
    updates.release();
    await pill.filter({ hasText: 'Version 1.0.3 is ready' }).waitFor({ timeout: 60000 });
    assert.deepEqual(s.problems.filter((p) => !/Failed to fetch|ERR_CONNECTION_REFUSED|net::/.test(p)), []);
  } finally {
    updates.release();
    updates.server.close();
    updates.server.closeAllConnections?.();
    await s.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
