// What the page shows reads as plain words and can be read: no "(s)" plurals or log
// banners, every figure fits its field, faint text keeps 4.5:1 contrast, and no two
// buttons share a name.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, launchBrowser, tempDir, screenshot } from '../lib/harness.mjs';

test('the page at its narrowest, in demo mode', async () => {
  const dir = tempDir('words');
  let app;
  let browser;
  try {
    // The demo needs no phone: the device service address leads nowhere.
    app = await startApp('127.0.0.1:9', dir, { DUNMARROW_DEMO: '1' });
    browser = await launchBrowser(dir);
    const { page, problems } = browser;
    await page.setViewportSize({ width: 980, height: 900 });
    await page.goto(app.url);
    await page.waitForSelector('body[data-ready="1"]', { timeout: 15000 });
    await page.waitForFunction(() => document.querySelectorAll('#log li .ts').length > 3, null, { timeout: 15000 });
    await page.waitForFunction(() => document.getElementById('st-eta').textContent !== '–', null, { timeout: 15000 });
    await screenshot(page, '11-narrow');

    const text = await page.evaluate(() => document.body.innerText);
    for (const bad of ['(s)', '===', 'README']) assert.ok(!text.includes(bad), 'the page says ' + bad);

    const cut = await page.$$eval('.stat dd', (n) => n.filter((d) => d.scrollWidth > d.clientWidth).map((d) => d.id + ': ' + d.textContent));
    assert.deepEqual(cut, [], 'figures cut off');

    const contrast = await page.evaluate(() => {
      const rgba = (c) => (c.match(/[\d.]+/g) || []).map(Number);
      const lum = ([r, g, b]) => {
        const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
        return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
      };
      // The colour behind a node: its ancestors' backgrounds laid over the page's.
      const behind = (node) => {
        const layers = [];
        for (let n = node; n; n = n.parentElement) {
          const c = rgba(getComputedStyle(n).backgroundColor);
          if (c.length >= 3 && (c.length === 3 || c[3] > 0)) layers.push(c);
        }
        let base = rgba(getComputedStyle(document.documentElement).backgroundColor).slice(0, 3);
        for (const c of layers.reverse()) {
          const a = c.length === 4 ? c[3] : 1;
          base = base.map((v, i) => v * (1 - a) + c[i] * a);
        }
        return base;
      };
      const ratio = (node) => {
        const a = lum(rgba(getComputedStyle(node).color)), b = lum(behind(node));
        return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
      };
      return ['#log li .ts', '.foot'].map((sel) => [sel, ratio(document.querySelector(sel))]);
    });
    for (const [sel, ratio] of contrast) assert.ok(ratio >= 4.5, sel + ' contrast ' + ratio.toFixed(2));

    const names = await page.$$eval('button', (n) => n.filter((b) => b.offsetParent !== null)
      .map((b) => (b.getAttribute('aria-label') || b.textContent).trim().replace(/\s+/g, ' ')));
    const twice = names.filter((name, i) => names.indexOf(name) !== i);
    assert.deepEqual(twice, [], 'buttons sharing a name');
    assert.deepEqual(problems, []);
  } finally {
    if (browser) await browser.context.close();
    if (app) await app.stop();
    await import('node:fs').then((fs) => fs.rmSync(dir, { recursive: true, force: true }));
  }
});
