// The stop control ends a running backup in an orderly way; a locked phone pauses the
// run visibly, and a stopped run says what it saved.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  openSession, waitReady, waitToast, waitLog, logTexts, screenshot, simCommand, PHONE_NAME, UDID,
} from '../lib/harness.mjs';

const text = (page, sel) => page.textContent(sel).then((t) => t.trim());

test('the stop control stops a running backup', async () => {
  // One large file over a slow link: the copy takes far longer than the test.
  const s = await openSession('stop', { files: 1, size: 48 * 1024 * 1024, device: { throughput_mbps: 2 } });
  try {
    const { page, app } = s;
    await waitReady(page);
    await page.click('[data-start="photos"]');
    await page.waitForFunction(() => /Copying/.test(document.getElementById('status').textContent), null, { timeout: 30000 });
    await page.waitForFunction(() => document.getElementById('st-bytes').textContent !== '–', null, { timeout: 30000 });
    assert.equal(await page.isVisible('#stop-backup'), true);
    assert.equal(await page.isVisible('[data-start="photos"]'), false);
    assert.equal(await page.getAttribute('#progress', 'aria-valuemin'), '0');
    await page.waitForFunction(() => document.getElementById('st-eta').textContent !== '–', null, { timeout: 30000 });
    await screenshot(page, '03-running');

    await page.click('#stop-backup');
    await waitToast(page, 'Backup stopped.');
    await waitLog(page, 'Backup stopped by user.');
    await page.waitForSelector('#stop-backup', { state: 'hidden' });
    await page.waitForFunction(() => !document.querySelector('[data-start="photos"]').disabled);
    await screenshot(page, '03-stopped');
    assert.equal(await text(page, '#status'), 'Backup stopped.');

    const folder = path.join(app.defaultDest, 'Photos', PHONE_NAME);
    const left = fs.existsSync(folder) ? fs.readdirSync(folder) : [];
    assert.deepEqual(left, [], 'neither the unfinished file nor its partial copy stays');
    assert.deepEqual(s.problems, []);
  } finally {
    await s.close();
  }
});

test('a locked phone pauses the rates, and a stopped run says what it saved', async () => {
  // Six 3 MB files at 2 MB/s: about a second and a half each.
  const s = await openSession('stop-saved', { files: 6, size: 3 * 1024 * 1024, device: { throughput_mbps: 2 } });
  try {
    const { page, app } = s;
    await waitReady(page);
    await page.click('[data-start="photos"]');
    await waitLog(page, '[2/6] Copying IMG_0002.JPG (3.0 MB)');
    await page.waitForFunction(() => / MB\/s$/.test(document.getElementById('st-speed').textContent), null, { timeout: 30000 });

    simCommand(s, 'lock ' + UDID);
    await page.waitForFunction(() => document.getElementById('st-speed').textContent === 'Paused', null, { timeout: 30000 });
    assert.equal(await text(page, '#st-eta'), 'Waiting');
    assert.equal(await text(page, '#phone-conn'), 'Locked');
    // The status counts the wait; the log tells of it once.
    await page.waitForFunction(() => /\(20s\)$/.test(document.getElementById('status').textContent), null, { timeout: 30000 });
    const waits = (await logTexts(page)).filter((t) => t.startsWith('iPhone locked - waiting for you to unlock it'));
    assert.equal(waits.length, 1, waits.join('\n'));
    await screenshot(page, '03-locked');

    simCommand(s, 'unlock ' + UDID);
    await waitLog(page, 'iPhone unlocked - resuming backup.');
    await page.waitForFunction(() => document.getElementById('phone-conn').textContent === 'USB', null, { timeout: 30000 });
    await waitLog(page, '[4/6] Copying IMG_0004.JPG (3.0 MB)');
    await page.click('#stop-backup');
    await waitToast(page, 'Backup stopped.');
    await page.waitForSelector('#stop-backup', { state: 'hidden' });
    assert.equal(await text(page, '#status'), 'Backup stopped.');

    const folder = path.join(app.defaultDest, 'Photos', PHONE_NAME);
    const saved = fs.readdirSync(folder).filter((f) => f.endsWith('.JPG')).length;
    assert.ok(saved >= 3, 'saved ' + saved);
    const done = await text(page, '#outcome-done');
    assert.match(done, new RegExp('^' + saved + ' new photos and videos, '), done);
    await page.waitForFunction((n) => {
      const row = document.querySelector('#history-rows tr');
      return row && row.dataset.outcome === 'stopped' && row.children[3].textContent === String(n);
    }, saved, { timeout: 15000 });
    await screenshot(page, '03-stopped-saved');
    assert.deepEqual(s.problems, []);
  } finally {
    await s.close();
  }
});
