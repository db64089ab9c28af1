// What the page says about a backup is what happened: failed items are no complete backup, the figures
// count only what was read from the phone, and a run's ending stays on the card.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { openSession, waitReady, waitToast, toastsSeen, screenshot } from '../lib/harness.mjs';


test('failed items end the run with a warning that stays on the card, and no last-backup date', async () => {
  const s = await openSession('failed-items', {
    files: 4, size: 256 * 1024,
    device: { fail_read: ['/DCIM/100APPLE/IMG_0002.JPG', '/DCIM/100APPLE/IMG_0003.JPG'], throughput_mbps: 1 },
  });
  try {
    const { page } = s;
    const ending = 'Backup finished, but 2 items were not saved - see the activity log.';
    await waitReady(page);
    await page.click('[data-start="photos"]');
    await waitToast(page, ending);
    await page.waitForFunction(() => document.getElementById('run-chip').textContent === 'Incomplete');
    assert.ok((await toastsSeen(page)).every((t) => t !== 'Backup complete!'));
    assert.equal(await page.textContent('#last-when'), 'Not yet');
    // Long after the toast has gone, the card still says how the run ended.
    await page.waitForFunction((t) => ![...document.querySelectorAll('#toasts .tmsg')].some((n) => n.textContent === t),
      ending, { timeout: 30000 });
    assert.equal(await page.textContent('#outcome'), ending);
    assert.equal(await page.isVisible('#outcome'), true);
    assert.equal(await page.getAttribute('#run-chip', 'class'), 'chip warn');
    // What was saved, and which files were not and why.
    assert.equal(await page.textContent('#outcome-done'), '2 new photos and videos, 512 KB');
    const problems = await page.$$eval('#outcome-problems li', (n) => n.map((x) => x.textContent));
    assert.equal(problems.length, 2, problems.join(' | '));
    assert.ok(problems[0].startsWith('IMG_0002.JPG: ') && problems[1].startsWith('IMG_0003.JPG: '), problems.join(' | '));
    assert.equal(await page.isVisible('#outcome-open'), true);
    await screenshot(page, '09-incomplete');

    // Until the next run starts (one with a new, larger photo to copy).
    fs.writeFileSync(path.join(s.roll.dcim, '100APPLE', 'IMG_0009.JPG'), crypto.randomBytes(3 * 1024 * 1024));
    await page.click('[data-start="photos"]');
    await page.waitForFunction(() => document.getElementById('run-chip').classList.contains('live'));
    assert.equal(await page.isVisible('#outcome'), false);
    await page.waitForFunction(() => document.getElementById('run-chip').textContent === 'Incomplete', null, { timeout: 60000 });
    assert.deepEqual(s.problems, []);
  } finally {
    await s.close();
  }
});

test('a stopped run says so on the card instead of "Ready"', async () => {
  const s = await openSession('stopped-card', { files: 1, size: 24 * 1024 * 1024, device: { throughput_mbps: 2 } });
  try {
    const { page } = s;
    await waitReady(page);
    await page.click('[data-start="photos"]');
    await page.waitForFunction(() => /Copying/.test(document.getElementById('status').textContent), null, { timeout: 30000 });
    await page.click('#stop-backup');
    await waitToast(page, 'Backup stopped.');
    await page.waitForFunction(() => document.getElementById('run-chip').textContent === 'Stopped');
    assert.equal(await page.textContent('#outcome'), 'Backup stopped.');
    assert.equal(await page.isEnabled('[data-start="photos"]'), true);
    assert.deepEqual(s.problems, []);
  } finally {
    await s.close();
  }
});

test('copied size and speed count only what was read from the phone in this run', async () => {
  const size = 300 * 1024;
  const s = await openSession('repeat', { files: 30, size });
  try {
    const { page } = s;
    await waitReady(page);
    await page.click('[data-start="photos"]');
    await waitToast(page, 'Backup complete!');
    // Three new photos beside the thirty saved ones.
    for (let i = 31; i <= 33; i++) {
      fs.writeFileSync(path.join(s.roll.dcim, '100APPLE', `IMG_00${i}.JPG`), crypto.randomBytes(size));
    }
    // Every figure shown during the second run, as the page renders it.
    await page.evaluate(() => {
      window.__copied = [];
      new MutationObserver(() => window.__copied.push(document.getElementById('st-bytes').textContent))
        .observe(document.getElementById('st-bytes'), { childList: true, characterData: true, subtree: true });
    });
    await page.click('[data-start="photos"]');
    await page.waitForFunction(() => window.__toastsSeen.filter((t) => t === 'Backup complete!').length === 2, null, { timeout: 60000 });
    assert.equal(await page.textContent('#st-bytes'), '900 KB');
    const shown = await page.evaluate(() => window.__copied);
    const unit = { byte: 1, bytes: 1, KB: 1024, MB: 1048576, GB: 1073741824 };
    const most = Math.max(...shown.filter((t) => / (bytes?|KB|MB|GB)$/.test(t))
      .map((t) => parseFloat(t) * unit[t.split(' ')[1]]));
    assert.ok(most <= 3 * size, 'at most the new bytes were ever shown: ' + shown.join(','));
    assert.equal(await page.textContent('#pct'), '100%');
    assert.deepEqual(s.problems, []);
  } finally {
    await s.close();
  }
});
