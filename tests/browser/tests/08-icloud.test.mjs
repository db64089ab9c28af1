// The iCloud block with the stand-in icloudpd tool: sign in with a two-factor code,
// then the trial run of the 10 newest items to "Backup complete!", with the files
// in Photos/iCloud and the password in no command line and not in the page's data.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openSession, tempDir, waitToast, waitLog, filesBelow, screenshot, BUILD_DIR } from '../lib/harness.mjs';

const EMAIL = 'alice.smith@example.com';
const PASSWORD = 'Correct-Horse-Battery-6630';
const CODE = '314159';

function passwordInAnyCommandLine() {
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try { if (fs.readFileSync(`/proc/${pid}/cmdline`).includes(PASSWORD)) return true; } catch { /* gone */ }
  }
  return false;
}

test('iCloud: sign in with a code, then a trial run into Photos/iCloud', async () => {
  const fakeDir = path.join(BUILD_DIR, 'fake-icloudpd');
  assert.ok(fs.existsSync(path.join(fakeDir, 'icloudpd')), 'build the fake-icloudpd target first');
  const account = tempDir('icloud-account');
  const library = path.join(account, 'library');
  fs.mkdirSync(library);
  const start = Date.UTC(2024, 4, 18, 10, 0, 0) / 1000;
  for (let i = 1; i <= 12; i++) {
    const file = path.join(library, 'IMG_' + String(i).padStart(4, '0') + '.JPG');
    fs.writeFileSync(file, Buffer.alloc(4096, i));
    fs.utimesSync(file, start + 60 * i, start + 60 * i);
  }
  fs.writeFileSync(path.join(account, 'account.json'), JSON.stringify({ email: EMAIL, password: PASSWORD, mfa_code: CODE, library }));
  const s = await openSession('icloud', {
    env: { PATH: fakeDir + ':' + process.env.PATH, FAKE_ICLOUDPD_ACCOUNT: path.join(account, 'account.json') },
  });
  try {
    const { page, app } = s;
    await page.waitForSelector('#icloud-card:not([hidden]) #ic-email');
    await page.fill('#ic-email', EMAIL);
    await page.fill('#ic-pass', PASSWORD);
    await page.click('#ic-signin');
    assert.equal(await page.inputValue('#ic-pass').catch(() => ''), '', 'the password field is emptied');

    await page.waitForSelector('#ic-code', { timeout: 30000 });
    assert.equal(passwordInAnyCommandLine(), false, 'the password shows in a command line');
    await page.fill('#ic-code', CODE);
    await screenshot(page, '08-icloud-code');
    await page.click('#ic-verify');
    await page.waitForFunction(() => document.getElementById('icloud-state').textContent === 'Signed in', null, { timeout: 30000 });

    await page.click('#icloud-trial');
    await waitToast(page, 'Backup complete!');
    await waitLog(page, 'iCloud photos done: 10 downloaded, 0 already backed up, 0 moved to Recently Deleted.');
    await screenshot(page, '08-icloud-done');
    const files = Object.keys(filesBelow(path.join(app.defaultDest, 'Photos', 'iCloud'))).sort();
    const expected = [];
    for (let i = 3; i <= 12; i++) expected.push('IMG_' + String(i).padStart(4, '0') + '.JPG');
    assert.deepEqual(files, expected);
    assert.equal(await page.isChecked('input[name="icloud_engine"]'), true, 'the trial turns the engine on');

    // The password stayed in memory: not in the page's data, the settings or the log.
    const res = await fetch(app.origin + '/api/poll', {
      method: 'POST', headers: { 'X-Velmora-Token': app.token, 'Content-Type': 'application/json' }, body: '[0]',
    });
    const snapshot = await res.text();
    assert.ok(snapshot.includes('"signed_in":true'), snapshot.slice(0, 200));
    assert.ok(!snapshot.includes(PASSWORD));
    for (const dirent of fs.readdirSync(app.data, { recursive: true, withFileTypes: true })) {
      if (!dirent.isFile()) continue;
      const file = path.join(dirent.parentPath || dirent.path, dirent.name);
      assert.ok(!fs.readFileSync(file).includes(PASSWORD), file + ' holds the password');
    }
    assert.deepEqual(s.problems, []);
  } finally {
    await s.close();
    fs.rmSync(account, { recursive: true, force: true });
  }
});

test('iCloud: without icloudpd the block says how to install it', async () => {
  const bin = tempDir('icloud-no-tool');  // an empty folder stands for the search path's own
  const s = await openSession('icloud-missing', { env: { PATH: bin + ':/usr/bin:/bin' } });
  try {
    const { page } = s;
    // A machine with the real tool installed system-wide has nothing to show here.
    if (fs.existsSync('/usr/bin/icloudpd') || fs.existsSync('/bin/icloudpd')) return;
    await page.waitForSelector('#icloud-missing', { timeout: 15000 });
    assert.match(await page.textContent('#icloud-missing'), /pipx install icloudpd/);
    assert.equal(await page.$('#ic-email'), null, 'no sign-in form without the tool');
    assert.equal(await page.textContent('#icloud-state'), 'Tool missing');
    // The switch does not offer what cannot work, and says why.
    assert.equal(await page.isDisabled('input[name="icloud_engine"]'), true);
    assert.match(await page.textContent('#opt-icloud-help'), /icloudpd is not installed/);
    assert.doesNotMatch(await page.textContent('#icloud-missing'), /README/);
    assert.deepEqual(s.problems, []);
  } finally {
    await s.close();
    fs.rmSync(bin, { recursive: true, force: true });
  }
});
