// Renders the brand mark into the hicolor PNG sizes of the desktop entry's
// icon (run by hand when the mark changes; the PNGs are committed):
//   node packaging/icons/render.mjs
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const svg = readFileSync(resolve(here, '../../client/public/brand-mark.svg'), 'utf8');
const SIZES = [16, 24, 32, 48, 64, 128, 256, 512];

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium' });
try {
  for (const size of SIZES) {
    const page = await browser.newPage({ viewport: { width: size, height: size } });
    const sized = svg.replace(/width="64" height="64"/, `width="${size}" height="${size}"`);
    await page.setContent(`<html><body style="margin:0;background:transparent">${sized}</body></html>`);
    const png = await page.locator('svg').screenshot({ omitBackground: true });
    const out = resolve(here, `hicolor/${size}x${size}/apps/app.ostrel.desktop.png`);
    mkdirSync(dirname(out), { recursive: true });
    writeFileSync(out, png);
    await page.close();
  }
} finally {
  await browser.close();
}
