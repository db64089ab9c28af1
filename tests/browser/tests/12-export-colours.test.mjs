// The messages export in both colour schemes: text, names, times and links readable
// (contrast of at least 4.5:1) on every background they sit on, and the contacts'
// photos beside their names.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { BIN, tempDir, launchBrowser, screenshot } from '../lib/harness.mjs';

// WCAG contrast of an element's text against the first opaque background behind it.
function contrast(el) {
  const rgb = (s) => s.match(/[\d.]+/g).map(Number);
  const lum = ([r, g, b]) => {
    const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  let back = [255, 255, 255];
  for (let e = el; e; e = e.parentElement) {
    const c = rgb(getComputedStyle(e).backgroundColor);
    if (c.length < 4 || c[3] > 0) { back = c; break; }
  }
  const [hi, lo] = [lum(rgb(getComputedStyle(el).color)), lum(back)].sort((a, b) => b - a);
  return (hi + 0.05) / (lo + 0.05);
}

const CHECKS = [
  ['conversations/Alice Media.html', '.row.me .bubble a', 'file link in an outgoing bubble'],
  ['conversations/Alice Media.html', '.row.them .bubble a', 'file link in an incoming bubble'],
  ['conversations/Alice Media.html', '.row.me .bubble', 'outgoing text'],
  ['conversations/Alice Media.html', '.row.them .bubble', 'incoming text'],
  ['conversations/Alice Media.html', '.meta', 'sender and time'],
  ['conversations/Alice Media.html', '.day', 'day'],
  ['conversations/Alice Media.html', 'h1', 'conversation name'],
  ['conversations/Alice Media.html', 'p a', 'link on the page'],
  ['index.html', '.card b', 'name in the index'],
  ['index.html', '.card small', 'count and date in the index'],
  ['index.html', 'body > .wrap > p', 'body text of the index'],
];

test('the export: readable in light and dark, with contact photos', async () => {
  const dir = tempDir('export-colours');
  execFileSync(path.join(BIN, 'velmora-export-fixture'), [dir]);
  const url = (rel) => pathToFileURL(path.join(dir, 'export', rel)).href;
  const { context, page, problems } = await launchBrowser(dir);
  try {
    const backgrounds = new Set();
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const [file, selector, what] of CHECKS) {
        await page.goto(url(file));
        const ratio = await page.locator(selector).first().evaluate(contrast);
        assert.ok(ratio >= 4.5, `${what} (${scheme}): ${ratio.toFixed(2)}`);
      }
      backgrounds.add(await page.evaluate(() => getComputedStyle(document.body).backgroundColor));
      await page.goto(url('conversations/Alice Media.html'));
      await screenshot(page, `12-export-${scheme}`);
    }
    assert.equal(backgrounds.size, 2, 'the page follows the colour scheme');

    // The photo of the contact, beside her messages in the group chat.
    const avatar = page.locator('.meta img.avatar').first();
    await avatar.scrollIntoViewIfNeeded();
    await page.waitForFunction(() => document.querySelector('.meta img.avatar').complete);
    assert.equal(await avatar.evaluate((img) => img.naturalWidth), 8);
    assert.match(await avatar.getAttribute('src'), /^\.\.\/_contacts\/1\.jpg$/);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
