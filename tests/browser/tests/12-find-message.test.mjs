// Finding one message of the export from the disk: the index's search by a
// participant's name lists matching messages, and a result opens the right page
// of a long conversation at that message; the page's month list does the same.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { BIN, tempDir, launchBrowser, screenshot } from '../lib/harness.mjs';

const LONG = 10040;  // two pages; "message 10039" is Bob's and on the second

test('the export: a participant found in the index, a message opened on its page', async () => {
  const dir = tempDir('find');
  execFileSync(path.join(BIN, 'velmora-export-fixture'), [dir, String(LONG)]);
  const exported = path.join(dir, 'export');
  const { context, page, problems } = await launchBrowser(dir);
  let dialogs = 0;
  page.on('dialog', (d) => { dialogs++; d.dismiss(); });
  const targetInView = () => page.waitForFunction(() => {
    const t = document.querySelector(':target');
    if (!t) return false;
    const r = t.getBoundingClientRect();
    return r.height > 0 && r.bottom > 0 && r.top < window.innerHeight;
  });
  try {
    await page.goto(pathToFileURL(path.join(exported, 'index.html')).href);
    const search = async (text) => {
      await page.fill('#q', text);
      await page.waitForFunction(() => document.getElementById('found').textContent !== 'Searching messages...');
    };

    // The name is no word of the conversation's title nor of its messages.
    await search('bob');
    const cards = await page.$$eval('a.card', (all) =>
      all.filter((c) => getComputedStyle(c).display !== 'none').map((c) => c.querySelector('b').textContent));
    assert.deepEqual(cards, ['Long Talk', 'Weekend Plans']);
    assert.equal(await page.textContent('#results > p'), 'The first 50 of 6694 matching messages:');
    assert.equal(await page.locator('#results a.result').count(), 50);

    await search('Bob 10039');
    const result = page.locator('#results a.result');
    assert.equal(await result.count(), 1);
    assert.equal(await page.textContent('#results > p'), '1 matching message:');
    assert.equal(await result.locator('b').textContent(), 'Long Talk');
    assert.match(await result.locator('small').textContent(), /^ \d{4}-\d\d-\d\d \d\d:\d\d [AP]M \u00b7 Bob Stone$/);
    assert.match(await result.locator('span').textContent(), /^message 10039: /);
    await screenshot(page, '12-find-results');
    await result.click();
    await page.waitForLoadState('load');
    assert.match(decodeURIComponent(page.url()), /\/conversations\/Long Talk_page2\.html#m\d+$/);
    await targetInView();
    assert.match(await page.locator(':target .bubble').textContent(), /^message 10039: /);
    await screenshot(page, '12-find-message');

    // The month list on the second page opens the first page at the first message.
    assert.match(await page.textContent('.date-range'), /^2023-03-08 to \d{4}-\d\d-\d\d$/);
    await page.locator('.date-jump a', { hasText: 'March 2023' }).click();
    await page.waitForLoadState('load');
    assert.match(decodeURIComponent(page.url()), /\/conversations\/Long Talk\.html#m\d+$/);
    await targetInView();
    assert.match(await page.locator(':target .bubble').textContent(), /^message 0: /);
    assert.equal(dialogs, 0, 'nothing from the messages ran');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
