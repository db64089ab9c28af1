// The messages export opened from the disk as a person opens it: the index's
// search, media players, HEIC previews, inline icons, what a current phone adds
// (reactions, replies, edits, unsent messages, effects, app cards), and a
// conversation long enough to continue on further pages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { BIN, ARTIFACTS, tempDir, launchBrowser, screenshot } from '../lib/harness.mjs';

const LONG = 25000;  // messages of the long conversation: three pages
const EMOJI = /[\u{1F300}-\u{1FAFF}\u{2600}-\u{27BF}]/u;

test('the export: search, media, icons and a long conversation in the browser', async () => {
  const dir = tempDir('export');
  execFileSync(path.join(BIN, 'velmora-export-fixture'), [dir, String(LONG)]);
  const exported = path.join(dir, 'export');
  const url = (rel) => pathToFileURL(path.join(exported, rel)).href;
  const { context, page, problems } = await launchBrowser(dir);
  let dialogs = 0;
  page.on('dialog', (d) => { dialogs++; d.dismiss(); });
  try {
    // The index: the search filters by name and by message text, and shows
    // hostile names as text.
    await page.goto(url('index.html'));
    const visible = () => page.$$eval('a.card', (cards) =>
      cards.filter((c) => getComputedStyle(c).display !== 'none').map((c) => c.querySelector('b').textContent));
    const search = async (text) => {
      await page.fill('#q', text);
      await page.waitForFunction(() => document.getElementById('found').textContent !== 'Searching messages...');
      return visible();
    };
    const all = await visible();
    assert.deepEqual(all.slice().sort(),
      ['<img src=x onerror=alert(1)> & \'friends\'', 'Alice Media', 'Long Talk', 'Weekend Plans']);
    assert.deepEqual(await search('pineapple'), ['Alice Media']);
    assert.equal(await page.textContent('#found'), '1 of 4 conversations');
    await screenshot(page, '10-export-search');
    assert.deepEqual(await search('long TALK'), ['Long Talk']);
    assert.deepEqual(await search('tickets STAT'), ['Long Talk']);
    assert.deepEqual(await search('24999'), ['Long Talk']);
    assert.deepEqual(await search('zebra'), ['<img src=x onerror=alert(1)> & \'friends\'']);
    assert.deepEqual(await search('<script>'), ['<img src=x onerror=alert(1)> & \'friends\'']);
    assert.deepEqual(await search('pineapple zebra'), []);
    assert.equal(await page.textContent('#found'), 'No conversation matches.');
    assert.deepEqual((await search('')).length, 4);
    assert.equal(await page.locator('h1 svg.ico').count(), 1);
    assert.equal(EMOJI.test(await page.innerText('body')), false, 'no emoji in the index');

    // A conversation with media: the HEIC photo through its preview, linking to the
    // original; a damaged one as a link; players; a picture that cannot be shown
    // keeps a readable name.
    await page.goto(url('conversations/Alice Media.html'));
    const photo = page.locator("img[src$='IMG_5001_preview.jpg']");
    await photo.scrollIntoViewIfNeeded();
    await page.waitForFunction(() => document.querySelector("img[src$='IMG_5001_preview.jpg']").complete);
    assert.equal(await photo.evaluate((img) => img.naturalWidth), 800);
    assert.match(await photo.evaluate((img) => img.parentElement.getAttribute('href')), /IMG_5001\.HEIC$/);
    assert.equal(await page.locator("img[src$='.HEIC']").count(), 0);
    assert.equal(await page.locator("a[href$='IMG_5002.HEIC']").textContent(), 'IMG_5002.HEIC');
    const broken = page.locator("img[src$='IMG_5003.jpg']");
    assert.equal(await broken.getAttribute('alt'), 'IMG_5003.jpg');
    assert.equal(await broken.evaluate((img) => img.naturalWidth), 0);
    assert.equal(await page.locator("video[controls] source[type='video/mp4']").count(), 1);
    assert.equal(await page.locator("audio[controls] source[type='audio/mp4']").count(), 1);
    const icons = page.locator('.bubble svg.ico');
    assert.ok(await icons.count() >= 3);
    const box = await icons.first().boundingBox();
    assert.ok(box && box.width > 8 && box.width < 30, 'the clip icon is drawn at text size');
    assert.equal(EMOJI.test(await page.innerText('body')), false, 'no emoji in the page');
    await screenshot(page, '10-export-media');

    // What a current phone adds: reactions under their message (not bubbles of their
    // own), a reply quoting and linking its message, the earlier text of an edit on
    // request, an unsent message, an effect and an app's card.
    await page.goto(url('conversations/Weekend Plans.html'));
    const bubbles = await page.$$eval('.row .bubble', (b) => b.map((x) => x.textContent));
    assert.deepEqual(bubbles, ['Dinner on Saturday?', 'Look at this', 'Yes! 7pm?', 'See you at 8', 'WOW']);
    const hello = page.locator('.row', { hasText: 'Dinner on Saturday?' }).first();
    assert.deepEqual(await hello.locator('.reaction').evaluateAll((r) => r.map((x) => x.title)),
      ['Loved by Alice Example']);
    const heart = await hello.locator('.reaction svg').boundingBox();
    assert.ok(heart && heart.width > 8 && heart.width < 30, 'the heart is drawn at text size');
    assert.equal(await page.locator('.row', { hasText: 'Look at this' }).locator('.reaction').getAttribute('title'),
      'Reacted with \u{1F389} by Alice Example');
    const quote = page.locator('a.reply-quote');
    assert.equal(await quote.textContent(), 'Bob Stone: Dinner on Saturday?');
    const target = await quote.getAttribute('href');
    assert.match(target, /^#m\d+$/);
    await quote.click();
    await page.waitForFunction((t) => location.hash === t, target);
    assert.equal(await page.locator(target).locator('.bubble').textContent(), 'Dinner on Saturday?');
    const edited = page.locator('details.edited');
    assert.equal(await edited.locator('.edited-version').isVisible(), false, 'earlier versions on request only');
    await edited.locator('summary').click();
    assert.match(await edited.locator('.edited-version').innerText(), /See you at 7$/);
    assert.equal(await page.locator('.unsent').textContent(), 'This message was unsent');
    assert.equal(await page.locator('.effect').textContent(), 'Sent with Slam');
    assert.equal(await page.locator('.app-card').textContent(), 'A message from Gamepigeon');
    assert.equal(await page.locator('.row').count(), 7);
    await screenshot(page, '10-export-newer');

    // The long conversation: every message on one of its pages, in order, each page
    // searchable with the browser's find, the last message laid out once scrolled to.
    await page.goto(url('conversations/Long Talk.html'));
    let seen = 0;
    for (let number = 1; ; number++) {
      const texts = await page.$$eval('.row .bubble', (b) => b.map((x) => x.textContent));
      for (const t of texts) assert.equal(t.split(':')[0], 'message ' + seen++, 'messages in order, none lost');
      const last = texts[texts.length - 1].split(':')[0] + ':';
      assert.equal(await page.evaluate((t) => window.find(t, true, false, true), last), true, 'found: ' + last);
      await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
      const lastRow = page.locator('.row').last();
      await lastRow.waitFor({ state: 'visible' });
      assert.ok((await lastRow.boundingBox()).height > 10);
      if (number === 1) {
        fs.mkdirSync(ARTIFACTS, { recursive: true });
        await page.screenshot({ path: path.join(ARTIFACTS, '10-export-long.png') });
      }
      const later = page.locator('nav.pages').last().locator('a', { hasText: 'Later messages' });
      if (await later.count() === 0) break;
      await later.click();
      await page.waitForLoadState('load');
    }
    assert.equal(seen, LONG);
    assert.equal(dialogs, 0, 'nothing from the messages ran');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
