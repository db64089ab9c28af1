// Opens each page given in Debian's chromium (driven by playwright-core from
// tests/browser) and prints one line per page: the median and best time, in
// milliseconds, from the start of navigation to the first frame after the load
// event, over RUNS fresh tabs. Run by velmora-bench-messages_page.
//   node bench/page_open.mjs RUNS FILE...
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../tests/browser/package.json'));
const { chromium } = require('playwright-core');

const [runs, ...files] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: process.env.VELMORA_CHROMIUM || '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking'],
});
try {
  for (const file of files) {
    const times = [];
    for (let i = 0; i < Number(runs); i++) {
      const page = await browser.newPage({ viewport: { width: 1280, height: 960 } });
      await page.goto(pathToFileURL(file).href, { waitUntil: 'load', timeout: 300000 });
      times.push(await page.evaluate(() => new Promise((done) =>
        requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now()))))));
      await page.close();
    }
    times.sort((a, b) => a - b);
    console.log(`${Math.round(times[Math.floor(times.length / 2)])} ${Math.round(times[0])} ${file}`);
  }
} finally {
  await browser.close();
}
