// Opens the overlay page in headless Chromium (by default) or in WebKitGTK (GD_PAGE_ENGINE=webkit,
// see webkit.mjs) and records every body posted to the native "bridge" handler, the way the web
// view hands them to the program. Chromium has no such handler, so a stand-in takes its place.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { openWebKitPage } from './webkit.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const engine = process.env.GD_PAGE_ENGINE || 'chromium';
export const pageURL = pathToFileURL(path.join(here, '..', '..', 'resources', 'overlay.html')).href;

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  try {
    return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  } catch {
    throw new Error('Glimmerdock: chromium is not on PATH (install the Debian package chromium)');
  }
}

const FLAGS = [
  '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// A still name as the native side makes them.
export const SHOT1 = '0A1B2C3D-0000-4000-8000-00000000ABCD@1x';
export const SHOT2 = '0A1B2C3D-0000-4000-8000-00000000ABCD@2x';

async function openChromiumPage({ width, height, dpr }) {
  const { chromium } = await import('playwright-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'gd-page-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    args: FLAGS,
    viewport: { width, height },
    deviceScaleFactor: dpr,
  });
  const page = context.pages()[0] || (await context.newPage());
  return {
    page,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// `history` is the text the native side would put after "window.__MW_HISTORY = ".
// `kept` is the text it would put after "window.__MW_KEPT = " when it starts the page afresh.
export async function openOverlay({ width = 1000, height = 600, dpr = 1, history, kept } = {}) {
  const { page, close } = await (engine === 'webkit' ? openWebKitPage : openChromiumPage)({ width, height, dpr });
  const errors = [];
  const requests = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('request', (r) => requests.push(r.url()));
  await page.addInitScript(([historyText, keptText]) => {
    window.__posted = [];
    const record = (body) => {
      // The web view hands the program a copy; keep one so later changes cannot leak in.
      const copy = JSON.parse(JSON.stringify(body));
      if (copy && copy.type === 'ready') copy.mwAtReady = typeof window.MW === 'object' && window.MW !== null &&
        ['show', 'close', 'openNote', 'annotationCrop'].every((f) => typeof window.MW[f] === 'function');
      window.__posted.push(copy);
    };
    const native = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bridge;
    if (native) {
      // Only what the real handler accepted reached the program.
      const deliver = native.postMessage.bind(native);
      Object.defineProperty(native, 'postMessage', { value(body) { const r = deliver(body); record(body); return r; } });
      // WebKit drops a handler object nothing refers to and makes a new one, without this
      // wrapper, the next time the page asks for it.
      Object.defineProperty(window, '__nativeBridge', { value: native });
    } else {
      window.webkit = { messageHandlers: { bridge: { postMessage: record } } };
    }
    if (historyText !== undefined) (0, eval)(`window.__MW_HISTORY = ${historyText};`);
    if (keptText !== undefined) (0, eval)(`window.__MW_KEPT = ${keptText};`);
  }, [history, kept]);
  // In WebKitGTK the bodies also reach a real native handler; the program must get exactly
  // what the page recorded. WebKit delivers them before the answer to any later evaluate.
  const received = [];
  if (engine === 'webkit') page.on('posted', (body) => received.push(body));
  const posted = async () => {
    const list = await page.evaluate(() => window.__posted);
    if (engine === 'webkit') {
      assert.deepEqual(received, list.map(({ mwAtReady, ...body }) => body), 'what the native handler received');
    }
    return list;
  };
  await page.goto(pageURL);
  await page.waitForFunction(() => window.__posted.some((m) => m.type === 'ready'));
  return {
    page,
    errors,
    requests,
    posted,
    ofType: async (type) => (await posted()).filter((m) => m.type === type),
    forget: async () => {
      await page.evaluate(() => { window.__posted.length = 0; });
      received.length = 0;
    },
    close,
  };
}

export async function drag(page, [x0, y0], [x1, y1], steps = 8) {
  await page.mouse.move(x0, y0);
  await page.mouse.down();
  await page.mouse.move(x1, y1, { steps });
  await page.mouse.up();
}

// Alpha of the on-screen ink at CSS pixel points, read from the canvas at device pixels.
export function inkAlpha(page, points) {
  return page.evaluate((pts) => {
    const c = document.getElementById('ink');
    const ctx = c.getContext('2d');
    const s = c.width / window.innerWidth;
    return pts.map(([x, y]) => ctx.getImageData(Math.floor(x * s), Math.floor(y * s), 1, 1).data[3]);
  }, points);
}

// Number of device pixels with any ink on screen.
export function inkedPixels(page) {
  return page.evaluate(() => {
    const c = document.getElementById('ink');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 3; i < d.length; i += 4) if (d[i] !== 0) n++;
    return n;
  });
}

// Decodes a PNG (data URL or plain Base64) in the page: its size and the alpha at some pixels.
export function decodePNG(page, png, pixels = []) {
  return page.evaluate(async ([src, pts]) => {
    const url = src.startsWith('data:') ? src : `data:image/png;base64,${src}`;
    const img = new Image();
    img.src = url;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const ctx = c.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const alpha = pts.map(([x, y]) => ctx.getImageData(x, y, 1, 1).data[3]);
    const d = ctx.getImageData(0, 0, c.width, c.height).data;
    let x0 = c.width, y0 = c.height, x1 = -1, y1 = -1;
    for (let y = 0; y < c.height; y++) for (let x = 0; x < c.width; x++) {
      if (d[(y * c.width + x) * 4 + 3] !== 0) { x0 = Math.min(x0, x); y0 = Math.min(y0, y); x1 = Math.max(x1, x); y1 = Math.max(y1, y); }
    }
    return { width: img.naturalWidth, height: img.naturalHeight, alpha, ink: x1 < 0 ? null : { x0, y0, x1, y1 } };
  }, [png, pixels]);
}
