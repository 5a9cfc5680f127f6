// The overlay page in WebKitGTK, the engine it ships in: a page object with the part of
// Playwright's Page that the tests use, driving one page_host process (webkit_host.cpp) per page.
// It differs from Playwright where WebKitGTK's API does: keyboard.insertText and fill insert
// through the editing command insertText (as an input method would), not a browser-level call;
// click() waits for the element to be visible but not for it to be stable or to be the hit target;
// mouse.wheel() turns a mouse wheel by a notch for each 100 pixels asked, and the page sees
// WebKitGTK's own distance for a notch (71 pixels), not the pixels asked.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const TIMEOUT_MS = 30000;

function hostPath() {
  const p = process.env.GD_PAGE_HOST || path.join(here, '..', '..', 'build', 'tests', 'page_host');
  if (!fs.existsSync(p)) throw new Error(`Glimmerdock: no WebKitGTK page host at ${p} (scripts/build --sanitize builds it)`);
  return p;
}

// Playwright's key names as GDK keyval names.
const KEYVALS = {
  Enter: 'Return', Tab: 'Tab', Escape: 'Escape', Backspace: 'BackSpace', Delete: 'Delete',
  ArrowDown: 'Down', ArrowUp: 'Up', ArrowLeft: 'Left', ArrowRight: 'Right', Home: 'Home', End: 'End',
  PageUp: 'Page_Up', PageDown: 'Page_Down', ' ': 'space', Space: 'space',
  Shift: 'Shift_L', Control: 'Control_L', Alt: 'Alt_L', Meta: 'Meta_L',
};
const MODIFIERS = ['Shift', 'Control', 'Alt', 'Meta'];

class Host {
  constructor(width, height, dpr) {
    if (!Number.isInteger(dpr) || dpr < 1) throw new Error(`Glimmerdock: WebKitGTK scales windows by whole numbers, not ${dpr}`);
    this.proc = spawn(hostPath(), [String(width), String(height)], {
      env: { ...process.env, GDK_SCALE: String(dpr), GDK_DPI_SCALE: '1', NO_AT_BRIDGE: '1', GTK_A11Y: 'none', GDK_BACKEND: 'x11' },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.nextId = 1;
    this.waiting = new Map();
    this.listeners = { request: [], pageerror: [], posted: [] };
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => {
      const why = new Error(`Glimmerdock: the WebKitGTK page host ended (${signal || code})`);
      for (const { reject } of this.waiting.values()) reject(why);
      this.waiting.clear();
      resolve();
    }));
    this.ready = new Promise((resolve, reject) => {
      this.proc.on('error', reject);
      this.exited.then(() => reject(new Error('Glimmerdock: the WebKitGTK page host ended before it was ready')));
      readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
        let m;
        try { m = JSON.parse(line); } catch { return; }
        if (m.event === 'ready') resolve();
        else if (m.event === 'request') this.listeners.request.forEach((f) => f({ url: () => m.url }));
        else if (m.event === 'error') this.listeners.pageerror.forEach((f) => f(new Error(m.message)));
        else if (m.event === 'posted') this.listeners.posted.forEach((f) => f(m.body.value));
        else if (m.id !== undefined && this.waiting.has(m.id)) {
          const { resolve: done, reject: fail } = this.waiting.get(m.id);
          this.waiting.delete(m.id);
          if (m.error !== undefined) fail(new Error(m.error));
          else done(m);
        }
      });
    });
  }

  request(op, fields = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.proc.stdin.write(`${JSON.stringify({ id, op, ...fields })}\n`);
    });
  }

  // Input the page never saw would make a test that expects nothing to happen pass for nothing.
  async input(op, fields) {
    const r = await this.request(op, fields);
    if (!r.seen) throw new Error(`Glimmerdock: the page never saw the ${op} ${fields.kind} (${JSON.stringify(fields)})`);
  }

  async close() {
    this.proc.stdin.end();
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 5000);
    await this.exited;
    clearTimeout(timer);
  }
}

function source(fn, arg) {
  return typeof fn === 'function' ? `(${fn})(${arg === undefined ? 'undefined' : JSON.stringify(arg)})` : `(0, eval)(${JSON.stringify(fn)})`;
}

class Keyboard {
  constructor(host) { this.host = host; this.held = new Set(); }

  modifiers() { return MODIFIERS.filter((m) => this.held.has(m)); }

  async send(kind, key) {
    const name = KEYVALS[key] || key;
    // X reports Shift-Tab as its own keyval, and WebKit reads it as Tab with Shift.
    const keyval = name === 'Tab' && this.held.has('Shift') ? 'ISO_Left_Tab' : name;
    await this.host.input('key', { kind, key: keyval, modifiers: this.modifiers() });
  }

  async down(key) {
    await this.send('down', key);
    if (MODIFIERS.includes(key)) this.held.add(key);
  }

  async up(key) {
    if (MODIFIERS.includes(key)) this.held.delete(key);
    await this.send('up', key);
  }

  async press(combo) {
    const parts = combo === '+' ? ['+'] : combo.split('+');
    const key = parts.pop();
    for (const m of parts) await this.down(m);
    // An upper-case letter is typed with Shift, as on a keyboard.
    const shifted = /^[A-Z]$/.test(key) && !this.held.has('Shift');
    if (shifted) await this.down('Shift');
    await this.down(key);
    await this.up(key);
    if (shifted) await this.up('Shift');
    for (const m of parts.reverse()) await this.up(m);
  }

  async type(text) {
    for (const c of text) await this.press(c);
  }

  async insertText(text) {
    await this.host.request('call', { body: `document.execCommand('insertText', false, ${JSON.stringify(text)});` });
  }
}

class Mouse {
  constructor(host) { this.host = host; this.x = 0; this.y = 0; this.buttons = 0; }

  async send(kind, button) {
    const bit = { left: 1, right: 2, middle: 4 }[button || 'left'];
    const before = this.buttons;
    if (kind === 'down') this.buttons |= bit;
    if (kind === 'up') this.buttons &= ~bit;
    await this.host.input('mouse', { kind, x: this.x, y: this.y, button: button || 'left', buttonsBefore: before });
  }

  async move(x, y, { steps = 1 } = {}) {
    const [x0, y0] = [this.x, this.y];
    for (let i = 1; i <= steps; i++) {
      const nx = x0 + ((x - x0) * i) / steps, ny = y0 + ((y - y0) * i) / steps;
      if (nx === this.x && ny === this.y) continue;  // no motion, so no pointermove to wait for
      [this.x, this.y] = [nx, ny];
      await this.send('move');
    }
  }

  async down({ button } = {}) { await this.send('down', button); }

  async up({ button } = {}) { await this.send('up', button); }

  async click(x, y, { button } = {}) {
    await this.move(x, y);
    await this.down({ button });
    await this.up({ button });
  }

  // Playwright's deltas are pixels; a wheel's notch scrolls about 100 of them.
  async wheel(deltaX, deltaY) {
    await this.host.input('wheel', { kind: 'wheel', x: this.x, y: this.y, dx: deltaX / 100, dy: deltaY / 100, buttons: this.buttons });
  }
}

class Page {
  constructor(host) {
    this.host = host;
    this.inits = [];
    this.keyboard = new Keyboard(host);
    this.mouse = new Mouse(host);
  }

  on(event, f) {
    if (!this.host.listeners[event]) throw new Error(`Glimmerdock: the WebKitGTK page has no event ${event}`);
    this.host.listeners[event].push(f);
  }

  async addInitScript(fn, arg) { this.inits.push(source(fn, arg)); }

  async goto(url) { await this.host.request('load', { url, init: this.inits.join(';\n') }); }

  async evaluate(fn, arg) {
    const r = await this.host.request('call', { body: `return ${source(fn, arg)};` });
    return r.undefined ? undefined : r.value;
  }

  async waitForFunction(fn, arg, { timeout = TIMEOUT_MS } = {}) {
    const end = Date.now() + timeout;
    for (;;) {
      const v = await this.evaluate(fn, arg);
      if (v) return v;
      if (Date.now() > end) throw new Error(`Glimmerdock: waitForFunction timed out after ${timeout} ms`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  // Waits for the selector to match an element (visible, if asked), as Playwright's actions do.
  async element(selector, { visible = false } = {}) {
    await this.waitForFunction(([s, v]) => {
      const e = document.querySelector(s);
      if (!e) return false;
      if (!v) return true;
      const r = e.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden';
    }, [selector, visible]).catch((e) => { throw new Error(`Glimmerdock: no ${visible ? 'visible ' : ''}element ${selector} (${e.message})`); });
  }

  async $eval(selector, fn, arg) {
    const s = JSON.stringify(selector);
    const r = await this.host.request('call', {
      body: `const e = document.querySelector(${s});
        if (!e) throw new Error('no element ' + ${s});
        return (${fn})(e, ${arg === undefined ? 'undefined' : JSON.stringify(arg)});`,
    });
    return r.undefined ? undefined : r.value;
  }

  async $$eval(selector, fn, arg) {
    const r = await this.host.request('call', {
      body: `return (${fn})([...document.querySelectorAll(${JSON.stringify(selector)})], ${arg === undefined ? 'undefined' : JSON.stringify(arg)});`,
    });
    return r.undefined ? undefined : r.value;
  }

  async isVisible(selector) {
    return this.evaluate((s) => {
      const e = document.querySelector(s);
      if (!e) return false;
      const r = e.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden';
    }, selector);
  }

  async click(selector, options) {
    await this.element(selector, { visible: true });
    const [x, y] = await this.evaluate((s) => {
      const e = document.querySelector(s);
      e.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      const r = e.getBoundingClientRect();
      return [r.left + r.width / 2, r.top + r.height / 2];
    }, selector);
    await this.mouse.click(x, y, options);
  }

  async focus(selector) {
    await this.element(selector);
    await this.evaluate((s) => document.querySelector(s).focus(), selector);
  }

  async fill(selector, value) {
    await this.element(selector, { visible: true });
    await this.evaluate((s) => { const e = document.querySelector(s); e.focus(); e.select(); }, selector);
    if (value) await this.keyboard.insertText(value);
    else await this.keyboard.press('Delete');
  }

  async setViewportSize({ width, height }) {
    await this.host.input('resize', { kind: `to ${width} × ${height}`, width, height });
  }

  async inputValue(selector) {
    await this.element(selector);
    return this.evaluate((s) => document.querySelector(s).value, selector);
  }
}

// A page in a window of width × height CSS pixels at the device pixel ratio dpr.
export async function openWebKitPage({ width, height, dpr }) {
  const host = new Host(width, height, dpr);
  await host.ready;
  const page = new Page(host);
  return { page, close: () => host.close() };
}
