// The result of a run stays on the backup card (what was saved, where, what failed),
// a trial run says it is one wherever the run shows, sizes take the unit that fits,
// and the history of runs outlives the program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openSession, startApp, waitReady, waitToast, waitLog, screenshot, tempDir, PHONE_NAME } from '../lib/harness.mjs';

const historyRows = (page) => page.$$eval('#history-rows tr', (rows) => rows.map((r) => ({
  cells: [...r.cells].map((c) => c.textContent),
  trial: r.dataset.trial === '1',
  outcome: r.dataset.outcome,
})));

test('sizes on the page take the unit that fits', async () => {
  const s = await openSession('sizes', { files: 1, size: 1024 });
  try {
    // The same table as the application's own size texts (format::size_text).
    const cases = [[0, '0 bytes'], [1, '1 byte'], [1023, '1023 bytes'], [-5, '0 bytes'], [1024, '1.0 KB'],
      [1280, '1.2 KB'], [1536, '1.5 KB'], [102348, '99.9 KB'], [102400, '100 KB'], [1048063, '1023 KB'],
      [1048100, '1.0 MB'], [225443840, '215 MB'], [1073741823, '1.0 GB'], [1342177280, '1.2 GB'],
      [5497558138880, '5120 GB']];
    const shown = await s.page.evaluate((c) => c.map(([b]) => window.Velmora.fmtSize(b)), cases);
    assert.deepEqual(shown, cases.map(([, t]) => t));
    // A record that carries only a GB figure.
    assert.equal(await s.page.evaluate(() => window.Velmora.fmtSize(null, 0.0)), '0 bytes');
    assert.equal(await s.page.evaluate(() => window.Velmora.fmtSize(undefined, 5.3)), '5.3 GB');
  } finally {
    await s.close();
  }
});

test('a trial run is marked as one, its result stays, and the history survives a restart', async () => {
  // An opener that notes what it was asked to open.
  const tools = tempDir('opener');
  const opened = path.join(tools, 'opened');
  fs.writeFileSync(path.join(tools, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  const env = { PATH: tools + ':' + process.env.PATH };
  const s = await openSession('result', { files: 4, size: 1024 * 1024, device: { throughput_mbps: 1 }, env });
  let restarted = null;
  try {
    const { page, app } = s;
    await waitReady(page);
    assert.equal(await page.textContent('#history-empty'), 'No backups yet. Each backup you run is listed here.');

    await page.fill('#trial-count', '2');
    await page.click('#trial-run');
    // While it runs: the chip and a notice say it is a trial.
    await page.waitForFunction(() => document.getElementById('run-chip').textContent === 'Trial · Photos');
    assert.equal(await page.textContent('#trial-banner'),
      'Trial run: only the newest 2 photos and videos are copied. A full backup copies the rest.');
    await screenshot(page, '10-trial-running');
    await waitToast(page, 'Backup complete!');
    await waitLog(page, 'Trial run: only the 2 newest photos and videos - a full backup copies the rest.');

    // Afterwards the card keeps what the trial did and where.
    await page.waitForSelector('#outcome-block:not([hidden])');
    assert.equal(await page.isVisible('#trial-banner'), false);
    assert.equal(await page.textContent('#run-chip'), 'Trial run done');
    assert.equal(await page.textContent('#outcome-trial'), 'Trial run · newest 2 photos and videos');
    assert.equal(await page.textContent('#outcome'), 'Backup complete!');
    assert.equal(await page.textContent('#outcome-done'), '2 new photos and videos, 2.0 MB');
    await page.waitForFunction(() => document.querySelectorAll('#history-rows tr').length === 1);
    let rows = await historyRows(page);
    assert.equal(rows[0].trial, true);
    assert.deepEqual(rows[0].cells.slice(1, 5), [PHONE_NAME, 'Photos Trial · 2', '2', '2.0 MB']);
    await screenshot(page, '10-trial-result');

    // The folder opens in a tab of the browser (the desktop's opener is not asked).
    const [tab] = await Promise.all([page.context().waitForEvent('page'), page.click('#outcome-open')]);
    await tab.waitForLoadState();
    assert.equal(tab.url(), app.origin + '/files/dest/Photos/' + encodeURIComponent(PHONE_NAME) + '/');
    assert.deepEqual(await tab.$$eval('li a', (a) => a.map((x) => x.textContent)), ['../', 'IMG_0003.JPG', 'IMG_0004.JPG']);
    await tab.close();
    assert.equal(fs.existsSync(opened), false);

    // A full run: no trial marks; the history grows, newest first.
    await page.click('[data-start="photos"]');
    await page.waitForFunction(() => document.getElementById('run-chip').textContent === 'Photos');
    assert.equal(await page.isVisible('#trial-banner'), false);
    await page.waitForFunction(() => document.querySelectorAll('#history-rows tr').length === 2, null, { timeout: 60000 });
    assert.equal(await page.isVisible('#outcome-trial'), false);
    assert.equal(await page.textContent('#outcome-done'), '2 new photos and videos, 2.0 MB');

    // The program ends and starts again: the history is still there.
    await page.goto('about:blank');
    await app.stop();
    restarted = await startApp(s.sim.address, s.dir, env);
    await page.goto(restarted.url);
    await page.waitForSelector('body[data-ready="1"]');
    await page.waitForFunction(() => document.querySelectorAll('#history-rows tr').length === 2);
    rows = await historyRows(page);
    assert.deepEqual(rows.map((r) => [r.trial, r.outcome, r.cells[3], r.cells[4]]),
      [[false, 'success', '2', '2.0 MB'], [true, 'success', '2', '2.0 MB']]);
    assert.equal(await page.textContent('#history-count'), '2 runs');
    assert.equal(await page.isVisible('#outcome-block'), false);  // the result belongs to the process that ran it
    await screenshot(page, '10-history-after-restart');
    assert.deepEqual(s.problems, []);
  } finally {
    if (restarted) await restarted.stop();
    await s.close();
    fs.rmSync(tools, { recursive: true, force: true });
  }
});
