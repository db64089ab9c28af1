// The activity log follows new lines unless the user scrolled up, and the trial run
// copies only the newest items.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { openSession, waitReady, waitToast, toastsSeen, filesBelow, screenshot, PHONE_NAME } from '../lib/harness.mjs';

const atBottom = (page) => page.$eval('#log', (l) => l.scrollTop + l.clientHeight >= l.scrollHeight - 2);
const completes = async (page, n) => page.waitForFunction((k) =>
  window.__toastsSeen.filter((t) => t === 'Backup complete!').length === k, n, { timeout: 60000 });

test('the log follows new lines and the trial run copies the newest items', async () => {
  const s = await openSession('log', { files: 30, size: 16 * 1024 });
  try {
    const { page, app } = s;
    await waitReady(page);

    // Trial run of the 4 newest items.
    await page.fill('#trial-count', '4');
    await page.click('#trial-run');
    await waitToast(page, 'Backup complete!');
    const trial = Object.keys(filesBelow(path.join(app.defaultDest, 'Photos', PHONE_NAME))).sort();
    assert.deepEqual(trial, ['IMG_0027.JPG', 'IMG_0028.JPG', 'IMG_0029.JPG', 'IMG_0030.JPG']);

    // A full run: the log overflows its box and stays at the newest line.
    await page.click('[data-start="photos"]');
    await completes(page, 2);
    await page.waitForFunction(() => document.querySelectorAll('#log li').length > 40);
    assert.ok(await page.$eval('#log', (l) => l.scrollHeight > l.clientHeight), 'the log overflows');
    assert.ok(await atBottom(page), 'the log follows new lines');
    assert.equal(await page.isVisible('#log-follow'), false);

    // Scrolled up, it stays where the user put it while lines arrive.
    await page.$eval('#log', (l) => { l.scrollTop = 0; l.dispatchEvent(new Event('scroll')); });
    await page.waitForSelector('#log-follow', { state: 'visible' });
    const lines = await page.$$eval('#log li', (n) => n.length);
    await page.click('#trial-run');
    await completes(page, 3);
    await page.waitForFunction((k) => document.querySelectorAll('#log li').length > k, lines);
    assert.equal(await page.$eval('#log', (l) => l.scrollTop), 0);
    await screenshot(page, '06-log-scrolled-up');
    await page.click('#log-follow');
    assert.ok(await atBottom(page));
    assert.equal(await page.isVisible('#log-follow'), false);

    assert.equal(Object.keys(filesBelow(path.join(app.defaultDest, 'Photos', PHONE_NAME))).length, 30);
    assert.equal((await toastsSeen(page)).filter((t) => t === 'Backup complete!').length, 3);
    assert.deepEqual(s.problems, []);
  } finally {
    await s.close();
  }
});
