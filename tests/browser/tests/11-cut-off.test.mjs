// A backup cut off by the end of the program (here: killed, as a crash or a closed
// window would end it) is in the history at the next start, with what it had put on
// record; the archive shows at once. While it runs, leaving the page is asked about.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, startApp, waitReady, waitLog, screenshot } from '../lib/harness.mjs';

test('a run cut off by the end of the program is recorded at the next start', async () => {
  const s = await openSession('cut-off', { files: 60, size: 100 * 1024, device: { throughput_mbps: 0.5 } });
  let restarted = null;
  try {
    const { page, app } = s;
    await waitReady(page);
    assert.equal(await page.textContent('#archive-line'), 'No photos saved yet');
    await page.click('[data-start="photos"]');
    // Past the first 25 copies, which the manifest puts on record.
    await page.waitForFunction(() => parseInt(document.getElementById('st-items').textContent.replace(/,/g, ''), 10) >= 27,
      null, { timeout: 60000 });

    let asked = null;
    page.once('dialog', (d) => { asked = d.type(); d.dismiss(); });
    await page.close({ runBeforeUnload: true });
    await page.waitForFunction(() => true);
    for (let i = 0; i < 50 && asked === null; i++) await new Promise((r) => setTimeout(r, 100));
    assert.equal(asked, 'beforeunload');
    assert.equal(page.isClosed(), false);

    app.child.kill('SIGKILL');
    await new Promise((r) => app.child.once('exit', r));
    await page.goto('about:blank');
    restarted = await startApp(s.sim.address, s.dir);
    await page.goto(restarted.url);
    await page.waitForSelector('body[data-ready="1"]');
    await page.waitForFunction(() => document.querySelectorAll('#history-rows tr').length === 1);
    const row = await page.$eval('#history-rows tr', (tr) => ({
      outcome: tr.dataset.outcome, result: tr.querySelector('.chip').textContent, why: tr.querySelector('.h-why').textContent,
      items: parseInt(tr.children[3].textContent, 10),
    }));
    assert.equal(row.outcome, 'cut_off');
    assert.equal(row.result, 'Cut off');
    assert.equal(row.why, 'Velmora closed before this backup ended.');
    assert.ok(row.items >= 25 && row.items < 60, 'items on record: ' + row.items);
    await waitLog(page, 'The last backup did not end');
    // The archive of the phone shown, before any run of this process.
    await page.waitForFunction(() => /^\d+ items/.test(document.getElementById('archive-line').textContent),
      null, { timeout: 45000 });
    assert.equal(parseInt(await page.textContent('#archive-line'), 10) >= 25, true);
    await screenshot(page, '11-cut-off');
    assert.deepEqual(s.problems, []);
  } finally {
    if (restarted) await restarted.stop();
    await s.close();
  }
});
