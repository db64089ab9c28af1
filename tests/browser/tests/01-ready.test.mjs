// The page loads from the program's headless mode, hides its secret, shows the
// phone and the passing checks, and keeps an option the user changes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, waitReady, screenshot, PHONE_NAME } from '../lib/harness.mjs';

test('the page loads and the checks pass', async () => {
  const s = await openSession('ready');
  try {
    const { page, app } = s;
    assert.equal(page.url(), app.origin + '/', 'the secret is taken out of the address bar');
    await waitReady(page);
    await screenshot(page, '01-ready');

    const names = await page.$$eval('#check-list li.check .check-name', (n) => n.map((x) => x.firstChild.textContent));
    assert.deepEqual(names, ['Apple iPhone driver & device service', 'Free disk space', 'iPhone connected', 'iPhone trusts this PC']);
    assert.equal(await page.textContent('#phone-name'), PHONE_NAME);
    // The simulated phone says "iPhone15,2": the card names the model.
    assert.equal(await page.textContent('#phone-detail'), 'iPhone 14 Pro · iOS 17.5');
    assert.equal(await page.textContent('#phone-conn'), 'USB');
    assert.equal(await page.textContent('#dest-path'), app.defaultDestShown);
    assert.match(await page.textContent('#dest-free'), /^\d+(\.\d)? (bytes|KB|MB|GB) free$/);
    assert.equal(await page.textContent('#app-name'), 'Velmora');
    assert.match(await page.textContent('#app-version'), /^v\d+\.\d+\.\d+$/);
    assert.equal(await page.isDisabled('#stop-backup'), true);
    assert.equal(await page.isDisabled('#trial-run'), false);

    // Every control has a name a screen reader can say.
    const unnamed = await page.evaluate(() => [...document.querySelectorAll('button, input')]
      .filter((c) => c.getClientRects().length && c.getAttribute('aria-hidden') !== 'true')
      .filter((c) => !(c.getAttribute('aria-label') || (c.labels && c.labels.length) || (c.tagName === 'BUTTON' && c.textContent.trim())))
      .map((c) => c.outerHTML.slice(0, 80)));
    assert.deepEqual(unnamed, []);

    // Between the narrowest and the widest window nothing spills sideways.
    for (const width of [980, 1440]) {
      await page.setViewportSize({ width, height: 900 });
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${overflow}px too wide at ${width}px`);
      await screenshot(page, '01-ready-' + width);
    }

    // An option set from the keyboard reaches the program and survives a reload
    // (the program's record, not the page's memory). Reloading needs the secret again.
    await page.focus('input[name="photo_layout"][value="one"]');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => document.querySelector('input[name="photo_layout"][value="date"]').checked);
    // Removing photos from the phone is confirmed first; declining leaves it off.
    const freeUp = 'input[name="delete_after"]';
    await page.click(freeUp);
    await page.waitForSelector('#delete-confirm-dialog[open]');
    assert.equal(await page.isChecked(freeUp), false);
    await page.click('#del-cancel');
    await page.waitForSelector('#delete-confirm-dialog', { state: 'hidden' });
    await page.waitForTimeout(800);
    assert.equal(await page.isChecked(freeUp), false, 'declined: still off');
    await page.click(freeUp);
    await page.waitForSelector('#delete-confirm-dialog[open]');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#delete-confirm-dialog', { state: 'hidden' });
    assert.equal(await page.isChecked(freeUp), false, 'Escape: still off');
    assert.equal(await page.textContent('#trial-label'), 'Trial run: copy the newest');
    await page.click(freeUp);
    await page.click('#del-confirm');
    await page.waitForFunction((sel) => document.querySelector(sel).checked, freeUp);
    // With Free up on, the trial says that its items leave the phone too.
    await page.waitForFunction(() => document.querySelector('#trial-label').textContent === 'Trial run: copy and free up the newest');
    await page.waitForTimeout(1200);
    await page.goto('about:blank');
    await page.goto(app.url);
    await page.waitForSelector('body[data-ready="1"]');
    assert.equal(await page.isChecked('input[name="photo_layout"][value="date"]'), true);
    assert.equal(await page.isChecked('input[name="delete_after"]'), true);
    assert.deepEqual(s.problems, []);
  } finally {
    await s.close();
  }
});
