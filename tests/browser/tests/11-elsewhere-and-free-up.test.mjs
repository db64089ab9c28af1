// The result card tells what a run could not do here: items backed up only on other
// drives (with the run that copies them here too), and a phone that was not freed up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openSession, waitReady, waitToast, toastsSeen, screenshot, filesBelow, tempDir, UDID, PHONE_NAME } from '../lib/harness.mjs';

test('items on another drive are counted on the card, and "Copy them here too" copies them here', async () => {
  const size = 64 * 1024;
  // What an earlier backup to a drive that is not plugged in now left on record.
  const other = '/media/velmora-unplugged-drive/';
  let manifest;
  const s = await openSession('elsewhere', {
    files: 3,
    size,
    prepare: (data, roll) => {
      const items = {};
      for (const name of Object.keys(roll.files))
        items['/DCIM/100APPLE/' + name] = { size, dest: other + 'Velmora Backups/Photos/' + name, volume: other, when: '2024-05-18T10:42:00' };
      manifest = path.join(data, 'Velmora', 'manifests', UDID + '.json');
      fs.mkdirSync(path.dirname(manifest), { recursive: true });
      fs.writeFileSync(manifest, JSON.stringify({ udid: UDID, updated: '2024-05-18T10:42:00', items }));
    },
  });
  try {
    const { page, app } = s;
    await waitReady(page);
    await page.click('[data-start="photos"]');
    await waitToast(page, 'Backup complete!');
    await page.waitForSelector('#outcome-elsewhere:not([hidden])');
    assert.equal(await page.textContent('#outcome-elsewhere-text'),
      '3 items are backed up only on other drives, not in this destination.');
    assert.equal(await page.textContent('#outcome-copy-here'), 'Copy them here too');
    await screenshot(page, '11-elsewhere');

    await page.click('#outcome-copy-here');
    await page.waitForFunction(() => window.__toastsSeen.filter((t) => t === 'Backup complete!').length === 2, null, { timeout: 60000 });
    await page.waitForFunction(() => document.getElementById('outcome-done').textContent === '3 new photos and videos, 192 KB');
    assert.equal(await page.isVisible('#outcome-elsewhere'), false);
    assert.deepEqual(filesBelow(path.join(app.defaultDest, 'Photos', PHONE_NAME)), s.roll.files);
    // Both copies stay on record.
    const kept = JSON.parse(fs.readFileSync(manifest, 'utf8')).items['/DCIM/100APPLE/IMG_0001.JPG'];
    assert.equal(kept.dest, path.join(app.defaultDest, 'Photos', PHONE_NAME, 'IMG_0001.JPG'));
    assert.equal(kept.copies[0].dest, other + 'Velmora Backups/Photos/IMG_0001.JPG');
    assert.deepEqual(s.problems, []);
  } finally {
    await s.close();
  }
});

test('freeing up a phone whose photo library cannot be reached ends with a warning that says what to do', async () => {
  const dir = tempDir('channel');
  const channel = path.join(dir, 'channel.sh');
  fs.writeFileSync(channel, "#!/bin/sh\nprintf 'TARGETS 2\\nERROR no-device\\n'\nexit 1\n", { mode: 0o755 });
  const s = await openSession('free-up-unreachable', { files: 2, env: { VELMORA_DELETE_CHANNEL: channel } });
  try {
    const { page } = s;
    const ending = 'Backup finished, but nothing was removed from the iPhone: its photo library could not be reached. '
      + 'Unlock the iPhone, keep it plugged in, and try again.';
    await waitReady(page);
    const freeUp = 'input[name="delete_after"]';
    await page.click(freeUp);
    await page.click('#del-confirm');
    await page.waitForFunction((sel) => document.querySelector(sel).checked, freeUp);
    await page.click('[data-start="photos"]');
    await waitToast(page, ending);
    await page.waitForFunction(() => document.getElementById('run-chip').textContent === 'Incomplete');
    assert.equal(await page.textContent('#outcome'), ending);
    assert.equal(await page.getAttribute('#run-chip', 'class'), 'chip warn');
    assert.ok((await toastsSeen(page)).every((t) => t !== 'Backup complete!'));
    assert.equal(fs.readdirSync(path.join(s.roll.dcim, '100APPLE')).length, 2);  // still on the phone
    await screenshot(page, '11-not-freed');
    assert.deepEqual(s.problems, []);
  } finally {
    await s.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
