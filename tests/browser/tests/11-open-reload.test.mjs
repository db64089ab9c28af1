// The page in a browser tab keeps its connection over a reload, and each Open
// button says one true thing: it opens a tab on the folder, or says why it cannot.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, waitReady, toastsSeen } from '../lib/harness.mjs';

test('a reload keeps the connection and the address stays free of the secret', async () => {
  const s = await openSession('reload', { files: 1, size: 1024 });
  try {
    const { page, app } = s;
    assert.equal(new URL(page.url()).hash, '', 'the secret left the address');
    for (let i = 0; i < 2; i++) {
      await page.reload();
      await page.waitForSelector('body[data-ready="1"]');
      await waitReady(page);
      assert.equal(await page.isVisible('#conn-banner'), false);
      assert.equal(page.url(), app.origin + '/');
    }
    // Another tab of its own (no fragment, no stored secret) is not connected.
    const other = await page.context().newPage();
    await other.goto(app.origin + '/');
    await other.waitForSelector('#conn-banner:not([hidden])');
    assert.match(await other.textContent('#conn-banner'), /not connected to Velmora/);
    await other.close();
    assert.deepEqual(s.problems, []);
  } finally {
    await s.close();
  }
});

test('each Open button gives one message or one tab', async () => {
  const s = await openSession('open', { files: 1, size: 1024 });
  try {
    const { page, app } = s;
    await waitReady(page);

    // Nothing exported yet: exactly one message, and it says so.
    await page.click('#open-messages');
    await page.waitForFunction(() => window.__toastsSeen.length > 0);
    assert.deepEqual(await toastsSeen(page), ['No messages export yet. Back up messages first.']);

    // The destination opens as a plain index in a new tab.
    const [tab] = await Promise.all([page.context().waitForEvent('page'), page.click('#open-dest')]);
    await tab.waitForLoadState();
    assert.equal(tab.url(), app.origin + '/files/dest/');
    assert.equal(await tab.title(), 'dest');
    // Polls have come and gone meanwhile: still the one message.
    assert.deepEqual(await toastsSeen(page), ['No messages export yet. Back up messages first.']);
    await tab.close();

    // The log lives in the data folder, which is never shown: one message saying so.
    await page.click('#open-log');
    await page.waitForFunction(() => window.__toastsSeen.length > 1);
    const said = await toastsSeen(page);
    assert.equal(said.length, 2);
    assert.match(said[1], /^Could not open .* in the browser: only the backup destination and its folders are shown there\.$/);

    // Without the page's secret the folders stay closed.
    const res = await fetch(app.origin + '/files/dest/');
    assert.equal(res.status, 403);
    assert.deepEqual(s.problems, []);
  } finally {
    await s.close();
  }
});
