// The stop control ends a running backup in an orderly way.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openSession, waitReady, waitToast, waitLog, screenshot, PHONE_NAME } from '../lib/harness.mjs';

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

    const folder = path.join(app.defaultDest, 'Photos', PHONE_NAME);
    const left = fs.existsSync(folder) ? fs.readdirSync(folder) : [];
    assert.deepEqual(left, [], 'neither the unfinished file nor its partial copy stays');
    assert.deepEqual(s.problems, []);
  } finally {
    await s.close();
  }
});
