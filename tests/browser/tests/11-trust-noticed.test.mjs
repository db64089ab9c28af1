// The answer to the Trust prompt reaches the page by itself while it waits: no
// "Check again" click.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, waitReady, screenshot, UDID, PHONE_NAME } from '../lib/harness.mjs';

const TRUST_ROW = '#check-list li[data-check="iPhone trusts this PC"]';

for (const c of [
  { answer: 'paired', ready: true, detail: `Trusted: ${PHONE_NAME} (iOS 17.5)` },
  { answer: 'denied', ready: false, detail: "'Don't Trust' was tapped on the iPhone." },
]) {
  test(`a Trust answer (${c.answer}) is noticed without a click`, async () => {
    const s = await openSession('trust-' + c.answer, { files: 1, device: { trust: 'prompt', ios: '17.5' } });
    try {
      const { page, sim } = s;
      await page.waitForFunction((row) => {
        const r = document.querySelector(row);
        return r && r.classList.contains('fail') && /tap 'Trust'/.test(r.textContent);
      }, TRUST_ROW, { timeout: 45000 });
      let clicks = 0;
      await page.exposeFunction('__countClick', () => { clicks += 1; });
      await page.evaluate(() => document.getElementById('rerun-checks').addEventListener('click', () => window.__countClick()));

      sim.child.stdin.write(`trust ${UDID} ${c.answer}\n`);
      await page.waitForFunction(([row, detail]) => {
        const d = document.querySelector(row + ' .check-detail');
        return d && d.textContent === detail;
      }, [TRUST_ROW, c.detail], { timeout: 45000 });
      if (c.ready) {
        await waitReady(page);
        assert.equal(await page.textContent('#phone-name'), PHONE_NAME);
      } else {
        assert.equal(await page.isDisabled('[data-start="photos"]'), true);
      }
      assert.equal(clicks, 0);
      await screenshot(page, '11-trust-' + c.answer);
      assert.deepEqual(s.problems, []);
    } finally {
      await s.close();
    }
  });
}
