// A phone that has not trusted this computer yet: the failing check with its fix,
// no way to start, then "Check again" once the user tapped Trust.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, waitReady, screenshot, UDID, PHONE_NAME } from '../lib/harness.mjs';

test('a trust prompt shows its fix, and checking again after Trust makes the page ready', async () => {
  const s = await openSession('trust', { files: 1, device: { trust: 'prompt' } });
  try {
    const { page } = s;
    await page.waitForFunction(() => {
      const row = document.querySelector('#check-list li[data-check="iPhone trusts this PC"]');
      return row && row.classList.contains('fail') && !document.getElementById('rerun-checks').disabled;
    }, null, { timeout: 45000 });
    const fix = await page.textContent('#check-list li[data-check="iPhone trusts this PC"] .check-fix');
    assert.ok(fix.trim().length > 0, 'the failing check says what to do');
    assert.equal(await page.isDisabled('[data-start="photos"]'), true);
    assert.equal(await page.isDisabled('#trial-run'), true);
    assert.notEqual(await page.textContent('#start-hint'), '');
    await screenshot(page, '07-trust-pending');

    s.sim.child.stdin.write(`trust ${UDID} paired\n`);
    await page.click('#rerun-checks');
    await waitReady(page);
    assert.equal(await page.textContent('#phone-name'), PHONE_NAME);
    assert.equal(await page.textContent('#start-hint'), '');
    assert.deepEqual(s.problems, []);
  } finally {
    await s.close();
  }
});
