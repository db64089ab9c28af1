// The phone card names a model the program does not know as the phone said it,
// as plain text, whatever the phone put in it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, waitReady, screenshot } from '../lib/harness.mjs';

const cases = [
  { model: 'iPhone99,1', shown: 'iPhone99,1 · iOS 17.5' },
  { model: '<img src=x onerror="window.__hostile=1">iPhone', shown: '<img src=x onerror="window.__hostile=1">iPhone · iOS 17.5' },
];

for (const c of cases) {
  test('the phone card shows the product type ' + JSON.stringify(c.model), async () => {
    const s = await openSession('model', { device: { model: c.model } });
    try {
      const { page } = s;
      await waitReady(page);
      assert.equal(await page.textContent('#phone-detail'), c.shown);
      assert.equal(await page.$$eval('#phone-detail *', (n) => n.length), 0, 'no markup from the phone');
      assert.equal(await page.evaluate(() => window.__hostile), undefined);
      await screenshot(page, '10-phone-model-' + (c.model.startsWith('<') ? 'markup' : 'unknown'));
      assert.deepEqual(s.problems, []);
    } finally {
      await s.close();
    }
  });
}
