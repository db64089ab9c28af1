// Demo mode from the page: a connected sample phone, passing checks and a large
// photo backup under way, while nothing reaches for a phone, the destination or
// the network.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import { startApp, launchBrowser, screenshot, tempDir, logTexts } from '../lib/harness.mjs';

// A listener that only counts who knocks: the device service and the update server
// a demo must never ask.
async function countingListener() {
  const knocks = { count: 0 };
  const server = net.createServer((socket) => { knocks.count++; socket.destroy(); });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  knocks.address = '127.0.0.1:' + server.address().port;
  knocks.close = () => new Promise((resolve) => server.close(resolve));
  return knocks;
}

test('demo mode shows a backup under way and touches nothing', async () => {
  const dir = tempDir('demo');
  const device = await countingListener();
  const network = await countingListener();
  let app;
  let browser;
  try {
    app = await startApp(device.address, dir, {
      DUNMARROW_DEMO: '1',
      VELMORA_UPDATE_URL: 'https://' + network.address + '/update.json',
    });
    browser = await launchBrowser(dir);
    const { page, problems } = browser;
    await page.goto(app.url);
    await page.waitForSelector('body[data-ready="1"]', { timeout: 15000 });

    await page.waitForFunction(() => /^\[1,2\d\d\/1,912\] /.test(document.getElementById('status').textContent),
      null, { timeout: 15000 });
    assert.equal(await page.isVisible('#demo-badge'), true);
    assert.equal(await page.textContent('#phone-name'), "Tovik's iPhone");
    const rows = await page.$$eval('#check-list li.check', (n) => n.map((r) => r.classList.contains('ok')));
    assert.deepEqual(rows, [true, true, true, true]);
    assert.match(await page.textContent('#pct'), /^6\d%$/);
    assert.equal(await page.isDisabled('#stop-backup'), false);
    assert.equal(await page.textContent('#run-chip'), 'Photos');
    const log = await logTexts(page);
    assert.ok(log.includes('Scanning camera roll on the iPhone...'), log.join('\n'));
    assert.ok(log.some((t) => /^(Copying|Already backed up): 104APPLE\/IMG_33\d\d\.(HEIC|MOV)$/.test(t)), log.join('\n'));

    // Past the device watcher's first pass (3 s): still nobody asked.
    await page.waitForTimeout(4000);
    await screenshot(page, '08-demo');
    assert.equal(device.count, 0, 'the device service was contacted');
    assert.equal(network.count, 0, 'the network was used');
    assert.equal(fs.existsSync(app.defaultDest), false, 'the destination was created');
    const written = fs.readdirSync(app.data, { recursive: true }).filter((f) => f.endsWith('settings.json'));
    assert.deepEqual(written, [], 'settings were written');
    assert.deepEqual(problems, []);
  } finally {
    if (browser) await browser.context.close();
    if (app) await app.stop();
    await device.close();
    await network.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
