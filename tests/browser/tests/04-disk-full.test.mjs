// A destination that fills up: the disk-full dialog, then the rest of the backup on
// another folder chosen through the page's folder picker, without copying twice.
// run.sh mounts a small tmpfs where the photos of the first destination go
// (VELMORA_TEST_SMALL_DEST/Photos/<phone name>), so the destination itself passes the
// free-space check but the copy runs out of room.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openSession, waitReady, waitToast, waitLog, screenshot, filesBelow, appPath, PHONE_NAME } from '../lib/harness.mjs';

const small = process.env.VELMORA_TEST_SMALL_DEST;

async function pickFolder(page, folder) {
  await page.waitForSelector('#folder-dialog[open]', { timeout: 20000 });
  await page.waitForFunction(() => document.getElementById('fd-input').value !== '');
  await page.fill('#fd-input', folder);
  await page.press('#fd-input', 'Enter');
  await page.waitForFunction((f) => document.getElementById('fd-input').value === f
    && document.getElementById('fd-error').hidden, folder);
  await page.click('#fd-choose');
  await page.waitForSelector('#folder-dialog', { state: 'hidden' });
}

test('disk full, then continuing on another destination', { skip: small ? false : 'needs the small tmpfs that run.sh mounts' }, async () => {
  const deviceFolder = path.join(small, 'Photos', PHONE_NAME);
  for (const e of fs.readdirSync(deviceFolder)) fs.rmSync(path.join(deviceFolder, e), { recursive: true, force: true });
  // 12 MB of photos for a 6 MB filesystem.
  const s = await openSession('diskfull', { files: 12, size: 1024 * 1024 });
  try {
    const { page } = s;
    await waitReady(page);

    // The destination chosen through the headless folder picker; Escape first
    // cancels a picker without changing anything.
    const before = await page.textContent('#dest-path');
    await page.click('#browse-dest');
    await page.waitForSelector('#folder-dialog[open]');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#folder-dialog', { state: 'hidden' });
    await page.waitForFunction(() => !document.getElementById('browse-dest').hasAttribute('aria-busy'));
    assert.equal(await page.textContent('#dest-path'), before);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'browse-dest', 'focus returns to the opener');

    // A path that names no folder gets a clear error and changes nothing.
    await page.click('#browse-dest');
    await page.waitForSelector('#folder-dialog[open]');
    await page.waitForFunction(() => document.getElementById('fd-input').value !== '');
    await page.fill('#fd-input', 'not/a/full/path');
    await page.click('#fd-go');
    await page.waitForSelector('#fd-error:not([hidden])');
    assert.ok((await page.textContent('#fd-error')).length > 0);
    await screenshot(page, '04-folder-picker');
    await pickFolder(page, appPath(small));
    await page.waitForFunction((d) => document.getElementById('dest-path').textContent === d, appPath(small));
    await waitReady(page);

    await page.click('[data-start="photos"]');
    await page.waitForSelector('#disk-full-dialog[open]', { timeout: 90000 });
    const copied = Number((await page.textContent('#df-copied')).replace(/,/g, ''));
    assert.ok(copied >= 1 && copied < 12, 'copied ' + copied);
    await waitToast(page, `Backup disk is full - ${copied} files saved. Pick another drive to continue.`);
    await waitLog(page, 'DISK FULL on');
    await screenshot(page, '04-disk-full');
    assert.match(await page.textContent('#df-remaining'), /^\d+(\.\d)? (KB|MB)$/);
    assert.match(await page.textContent('#df-text'), new RegExp(PHONE_NAME));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'df-continue');
    const onSmall = filesBelow(deviceFolder);
    assert.equal(Object.keys(onSmall).length, copied, 'only whole files on the full drive: ' + Object.keys(onSmall));
    for (const [name, sum] of Object.entries(onSmall)) assert.equal(sum, s.roll.files[name], name);

    const second = path.join(s.dir, 'second-drive');
    fs.mkdirSync(second);
    await page.click('#df-continue');
    await pickFolder(page, appPath(second));
    await waitToast(page, 'Backup complete!', 90000);
    await waitLog(page, 'Backup complete!');
    await screenshot(page, '04-continued');
    assert.equal(await page.isVisible('#disk-full-dialog'), false);

    const onSecond = filesBelow(path.join(second, 'Photos', PHONE_NAME));
    for (const name of Object.keys(onSmall)) assert.ok(!(name in onSecond), name + ' copied twice');
    assert.deepEqual({ ...onSmall, ...onSecond }, s.roll.files);
    assert.deepEqual(s.problems, []);
  } finally {
    await s.close();
  }
});
