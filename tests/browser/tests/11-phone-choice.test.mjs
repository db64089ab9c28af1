// Two iPhones attached: the card offers a choice, the chosen one is shown, checked
// and kept; when the shown one is unplugged the page follows the one still attached.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, waitReady, waitLog, screenshot, UDID, PHONE_NAME } from '../lib/harness.mjs';

const OTHER = '00008140-009F8E7D6C5B4A30';
const HOSTILE = '<img src=x onerror="window.__owned=1">Ben\'s iPhone';

test('the phone chooser shows, checks and follows the attached phones', async () => {
  const s = await openSession('phones', {
    files: 1,
    scenario: (roll) => ({ devices: [
      { udid: UDID, name: PHONE_NAME, dcim: roll.dcim },
      { udid: OTHER, name: HOSTILE, dcim: roll.dcim, model: 'iPhone16,1' },
    ] }),
  });
  try {
    const { page, sim } = s;
    await waitReady(page);
    assert.equal(await page.textContent('#phone-name'), PHONE_NAME);
    assert.equal(await page.isVisible('#phone-choice'), true);
    assert.deepEqual(await page.$$eval('#phone-choice option', (o) => o.map((x) => [x.value, x.textContent, x.selected])),
      [[UDID, PHONE_NAME, true], [OTHER, HOSTILE, false]]);

    await page.selectOption('#phone-choice', OTHER);
    await page.waitForFunction((name) => document.getElementById('phone-name').textContent === name, HOSTILE);
    await waitReady(page);
    assert.equal(await page.$eval('#phone-choice', (x) => x.value), OTHER);
    assert.equal(await page.evaluate(() => window.__owned), undefined, 'a phone name is text, never markup');
    assert.equal(await page.$('#phone-card img'), null);
    await screenshot(page, '11-phone-chosen');

    // The chosen phone leaves while the other stays: its card goes, the other is shown.
    sim.child.stdin.write(`unplug ${OTHER}\n`);
    await waitLog(page, 'iPhone disconnected', 30000);
    await page.waitForFunction((name) => document.getElementById('phone-name').textContent === name, PHONE_NAME,
      { timeout: 30000 });
    await waitReady(page);
    assert.equal(await page.isVisible('#phone-choice'), false);

    // Plugged in again beside it: offered again, the shown phone stays.
    sim.child.stdin.write(`plug ${OTHER}\n`);
    await page.waitForSelector('#phone-choice', { state: 'visible', timeout: 45000 });
    assert.equal(await page.textContent('#phone-name'), PHONE_NAME);
    assert.equal(await page.$eval('#phone-choice', (x) => x.value), UDID);
    assert.deepEqual(s.problems, []);
  } finally {
    await s.close();
  }
});
