// A "both" run from the page on a phone whose backups are encrypted: the page asks
// for the backup password (again, when the first is wrong), the run backs up photos
// and then messages, and the export's index page is opened from the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openSession, waitReady, waitToast, waitLog, screenshot, PHONE_NAME } from '../lib/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SAMPLE_FILES = path.resolve(here, '../../../tools/phone-sim/sample/backup_files');
const PASSWORD = 'Marble-Otter-5521';

// Every file below `root` whose bytes hold `needle`.
function filesHolding(root, needle) {
  const hits = [];
  const walk = (dir) => {
    let entries = [];
    try { entries = fs.readdirSync(dir, { withFileTypes: true }); } catch { return; }
    for (const e of entries) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile() && fs.readFileSync(p).includes(needle)) hits.push(p);
    }
  };
  walk(root);
  return hits;
}

test('a both run on an encrypted phone asks for the password and opens the export', async () => {
  // A stand-in xdg-open that writes down what it was asked to open: in this mode the
  // export opens in the browser, never on the desktop.
  const bin = fs.mkdtempSync('/tmp/velmora-page-xdg-');
  const opened = path.join(bin, 'opened.txt');
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  const s = await openSession('messages', {
    files: 2,
    device: { will_encrypt: true, backup_password: PASSWORD, backup_password_rounds: 1000, backup_files: SAMPLE_FILES },
    env: { PATH: bin + ':' + process.env.PATH },
  });
  try {
    const { page, app } = s;
    await waitReady(page);
    await page.click('[data-start="both"]');
    await page.waitForSelector('#password-dialog[open]', { timeout: 15000 });
    await screenshot(page, '08-password');
    await page.fill('#pw-input', 'not the password');
    await page.click('#pw-ok');
    assert.equal(await page.inputValue('#pw-input'), '', 'the field is emptied once the run has it');

    await waitLog(page, 'Photo backup');
    await waitLog(page, 'Message backup');
    await waitLog(page, 'Full device backup starting');
    // The wrong password is asked for again while the run waits with the new backup.
    await page.waitForFunction(() => document.getElementById('password-dialog').open
      && document.getElementById('pw-ok').textContent === 'Try again', null, { timeout: 120000 });
    assert.equal(await page.textContent('#pw-cancel'), 'Stop backup');
    await screenshot(page, '08-password-again');
    await page.fill('#pw-input', PASSWORD);
    await page.click('#pw-ok');
    await waitToast(page, 'Backup complete!', 120000);
    await waitLog(page, 'Messages done:');
    await screenshot(page, '08-done');

    const index = path.join(app.defaultDest, 'Messages', PHONE_NAME, 'index.html');
    assert.ok(fs.existsSync(index), 'the export wrote its index page');
    const [tab] = await Promise.all([page.context().waitForEvent('page'), page.click('#open-messages')]);
    await tab.waitForLoadState();
    assert.equal(tab.url(), app.origin + '/files/dest/Messages/' + encodeURIComponent(PHONE_NAME) + '/index.html',
      'the export, with the secret gone from the address');
    assert.equal(await tab.title(), 'Messages Backup');
    await tab.close();
    assert.equal(fs.existsSync(opened), false, 'nothing was handed to the desktop');

    // The password stayed in memory: not in the data folder (settings, logs,
    // device backup), the destination, or the program's own output.
    assert.deepEqual(filesHolding(app.data, PASSWORD), []);
    assert.deepEqual(filesHolding(app.defaultDest, PASSWORD), []);
    assert.equal(app.stderr().includes(PASSWORD), false);
    assert.deepEqual(s.problems, []);
  } finally {
    await s.close();
    fs.rmSync(bin, { recursive: true, force: true });
  }
});
