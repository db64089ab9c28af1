// A photo backup started from the page runs to the end, with the files on disk.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openSession, waitReady, waitToast, waitLog, screenshot, filesBelow, timesBelow, toastsSeen, PHONE_NAME } from '../lib/harness.mjs';

test('a photo backup from the page completes with the files on disk', async () => {
  const s = await openSession('backup', { files: 6, size: 300 * 1024 });
  try {
    const { page, app } = s;
    await waitReady(page);
    // Started from the keyboard.
    await page.focus('[data-start="photos"]');
    await page.keyboard.press('Enter');
    await waitToast(page, 'Backup complete!');
    await waitLog(page, 'Backup complete!');
    await page.waitForFunction(() => document.getElementById('pct').textContent === '100%');
    await screenshot(page, '02-backup-complete');

    const saved = filesBelow(path.join(app.defaultDest, 'Photos', PHONE_NAME));
    assert.deepEqual(saved, s.roll.files);
    // Each copy carries the phone file's time.
    assert.deepEqual(timesBelow(path.join(app.defaultDest, 'Photos', PHONE_NAME)), s.roll.times);
    assert.equal(await page.textContent('#st-items'), '6 / 6');
    assert.equal(await page.textContent('#archive-line'), '6 items · 1.8 MB');
    assert.notEqual(await page.textContent('#last-when'), 'Not yet');
    assert.equal(await page.isVisible('#stop-backup'), false);
    assert.equal(await page.isEnabled('[data-start="photos"]'), true);

    // Log lines carry their kind's icon and sizes.
    const kinds = await page.$$eval('#log li', (n) => n.map((x) => x.dataset.kind));
    for (const k of ['phase', 'copy', 'done']) assert.ok(kinds.includes(k), 'a ' + k + ' line');
    const sizes = await page.$$eval('#log li.k-copy .sz', (n) => n.map((x) => x.textContent));
    assert.ok(sizes.length >= 6 && sizes.every((t) => t === '300 KB'), sizes.join(','));

    // Each toast shows once, however many polls follow.
    await page.waitForTimeout(1500);
    const shown = await toastsSeen(page);
    assert.equal(shown.filter((t) => t === 'Backup complete!').length, 1, shown.join(' | '));

    // The secret never reaches a file of the program's.
    const walk = (dir) => fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
      e.isDirectory() ? walk(path.join(dir, e.name)) : [path.join(dir, e.name)]);
    for (const file of walk(app.data)) {
      assert.ok(!fs.readFileSync(file, 'latin1').includes(app.token), 'secret written to ' + file);
    }
    assert.deepEqual(s.problems, []);
  } finally {
    await s.close();
  }
});
