import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openOverlay, drag, inkAlpha, SHOT1 } from './harness.mjs';

const show = (o) => o.page.evaluate((shot) => MW.show(shot), SHOT1);

// How the help sheet names a key press: the character in lower case, Ctrl+ (and Shift+) in front.
function idOf(press) {
  const parts = press.split('+');
  const key = parts.pop();
  const k = key.length === 1 ? key.toLowerCase() : key;
  if (parts.includes('Control')) return `Ctrl+${parts.includes('Shift') ? 'Shift+' : ''}${k}`;
  return k;
}

const letters = [...'abcdefghijklmnopqrstuvwxyz'];
const PRESSES = [
  ...letters, ...'0123456789', ...'`-=[]\\;\',./~!@#$%^&*()_+{}|:"<>?',
  'Delete', 'Backspace', 'Enter', 'Tab', 'Space', 'ArrowUp', 'ArrowDown', 'Home', 'End', 'PageUp', 'F1', 'Insert',
  ...['a', 'b', 'c', 'd', 'e', 'f', 'o', 's', 'v', 'x', 'y', 'z'].map((k) => `Control+${k}`),
  'Control+Shift+z', 'Control+Shift+y', 'Control+Shift+c',
  'Escape',
];

// Everything a key could change that a user would see or the native side would hear.
const snapshot = (o) => o.page.evaluate(() => JSON.stringify({
  pressed: [...document.querySelectorAll('#toolbar button')].filter((b) => b.getAttribute('aria-pressed') === 'true').map((b) => b.title),
  width: document.getElementById('width-readout').textContent,
  panels: ['help-sheet', 'history-panel', 'note-dialog', 'library-view'].map((id) => document.getElementById(id).hidden),
  posted: window.__posted.length,
  ink: (() => {
    const c = document.getElementById('ink');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 3; i < d.length; i += 4) if (d[i]) n++;
    return n;
  })(),
}));

test('Help_ListsEveryKeyTheOverlayHandles', async () => {
  const o = await openOverlay();
  try {
    await o.page.evaluate(() => {
      window.__handled = [];
      window.addEventListener('keydown', (e) => { if (e.defaultPrevented) window.__handled.push(e.key); });
    });
    // Two strokes with one undone, so undo, redo and clear all have something to do.
    const reset = async () => {
      await show(o);
      await o.page.click('button[data-tool="pen"]');
      await o.page.click('button[data-color="#ff3b30"]');
      await o.page.click('button[data-width="4"]');
      await drag(o.page, [100, 300], [300, 300], 2);
      await drag(o.page, [100, 400], [300, 400], 2);
      await o.page.click('button[data-action="undo"]');
    };
    await reset();
    const handled = new Set();
    for (const press of PRESSES) {
      const before = await snapshot(o);
      await o.page.evaluate(() => { window.__handled.length = 0; });
      await o.page.keyboard.press(press);
      const prevented = await o.page.evaluate(() => window.__handled.length > 0);
      if (prevented || (await snapshot(o)) !== before) {
        handled.add(idOf(press === 'Space' ? ' ' : press));
        await o.page.keyboard.press('Escape');  // closes a list the key opened
        await reset();
      }
    }
    const listed = new Set((await o.page.$$eval('#help-body dt[data-keys]', (dts) => dts.map((d) => d.dataset.keys)))
      .flatMap((k) => k.split(' ')).filter(Boolean));
    assert.deepEqual([...handled].sort(), [...listed].sort(), 'every key that acts is listed, and every listed key acts');
    // Keys handled by the program around the page are listed too, with the dialog's.
    const text = await o.page.$eval('#help-body', (b) => b.textContent);
    for (const words of ['Ctrl+Shift+C', 'Alt+Shift+S', 'Ctrl+Q', 'Note dialog', 'Ctrl+Enter', 'Shift+Tab']) assert.ok(text.includes(words), words);
    assert.deepEqual(o.errors, []);
  } finally { await o.close(); }
});

// Ctrl+A selects nothing in the overlay: a drag that begins on a selection carries it off
// (the engine starts dragging the selected text) instead of drawing.
test('ControlA_SelectsNothingAndTheNextDragDraws', async () => {
  const o = await openOverlay();
  try {
    await show(o);
    await o.page.keyboard.press('Control+a');
    assert.equal(await o.page.evaluate(() => String(getSelection())), '');
    await drag(o.page, [100, 300], [500, 300], 8);
    assert.deepEqual((await inkAlpha(o.page, [[110, 300], [300, 300], [495, 300]])).map((a) => a > 0), [true, true, true]);
  } finally { await o.close(); }
});

test('Help_OpensOnQuestionMarkAndClosesBeforeExit', async () => {
  const o = await openOverlay();
  try {
    await show(o);
    const open = () => o.page.isVisible('#help-sheet');
    await o.page.keyboard.press('?');
    assert.equal(await open(), true);
    await o.page.keyboard.press('?');
    assert.equal(await open(), false, 'the same key closes it');
    await o.page.click('button[data-action="help"]');
    assert.equal(await open(), true, 'and the toolbar button opens it');
    await o.page.keyboard.press('Escape');
    assert.equal(await open(), false);
    assert.deepEqual(await o.ofType('exit'), [], 'Escape closed the sheet only');
    await o.page.keyboard.press('Escape');
    assert.equal((await o.ofType('exit')).length, 1);
  } finally { await o.close(); }
});

test('Toolbar_EveryButtonShowsItsKeyReadably', async (t) => {
  for (const dpr of [1, 2]) {
    await t.test(`dpr ${dpr}`, async () => {
      const o = await openOverlay({ dpr });
      try {
        await show(o);
        const buttons = await o.page.$$eval('#toolbar button', (bs) => bs.map((b) => {
          const kbd = b.querySelector('kbd');
          let opacity = 1;
          for (let el = kbd; el; el = el.parentElement) opacity *= Number(getComputedStyle(el).opacity);
          return { title: b.title, hint: kbd ? kbd.textContent : '', size: kbd ? parseFloat(getComputedStyle(kbd).fontSize) : 0, opacity };
        }));
        for (const b of buttons) {
          assert.notEqual(b.hint, '', `${b.title} shows a key`);
          assert.ok(b.size >= 11, `${b.title}: hint ${b.size} px`);
          assert.equal(b.opacity, 1, `${b.title}: hint at full opacity`);
        }
        const swatches = buttons.filter((b) => /^Colour \d/.test(b.title));
        assert.deepEqual(swatches.map((b) => b.hint), ['1', '2', '3', '4', '5', '6', '7'], 'colours numbered');
      } finally { await o.close(); }
    });
  }
});

// The width a stroke drawn after the keys gets, measured across a horizontal pen stroke.
async function drawnWidth(o) {
  await drag(o.page, [100, 300], [400, 300], 2);
  const column = await inkAlpha(o.page, Array.from({ length: 60 }, (_, i) => [250, 270 + i]));
  return column.filter((a) => a > 128).length;
}

test('Width_KeysAndWheel', async (t) => {
  const o = await openOverlay();
  const cases = [
    { keys: ['8'], width: '2 px' },
    { keys: ['0'], width: '8 px' },
    { keys: ['9'], width: '4 px' },
    { keys: ['9', ']', ']'], width: '6 px' },
    { keys: ['0', ']', ']'], width: '12 px' },
    { keys: ['8', '[', '[', '[', '['], width: '1 px' },          // never below one pixel
    { keys: ['0', ...Array(30).fill(']')], width: '32 px' },     // nor wider than the cap
    { keys: ['9', 'wheel-up'], width: '5 px' },
    { keys: ['9', 'wheel-down', 'wheel-down'], width: '2 px' },
  ];
  try {
    for (const c of cases) {
      await t.test(c.keys.join(' '), async () => {
        await show(o);
        await o.page.mouse.move(500, 500);
        for (const k of c.keys) {
          if (k === 'wheel-up') await o.page.mouse.wheel(0, -100);
          else if (k === 'wheel-down') await o.page.mouse.wheel(0, 100);
          else await o.page.keyboard.press(k);
        }
        assert.equal(await o.page.$eval('#width-readout', (r) => r.textContent), c.width);
        const drawn = await drawnWidth(o);
        assert.ok(Math.abs(drawn - parseInt(c.width, 10)) <= 1, `drawn ${drawn} px for ${c.width}`);
      });
    }
  } finally { await o.close(); }
});

// A touchpad scrolls in many small deltas: the width follows the distance scrolled, not the
// number of events. A notch's distance is the engine's own (WebKitGTK's is shorter), so ten
// tenths of a notch may make one step or two, never ten; turning back starts afresh.
test('Width_TouchpadStepsByDistanceNotByEvent', async () => {
  const o = await openOverlay();
  const width = async () => parseInt(await o.page.$eval('#width-readout', (r) => r.textContent), 10);
  try {
    await show(o);
    await o.page.mouse.move(500, 500);
    await o.page.keyboard.press('9');
    for (let i = 0; i < 10; i++) await o.page.mouse.wheel(0, -10);
    const up = await width();
    assert.ok(up === 5 || up === 6, `${up} px after a notch's distance up from 4 px`);
    await o.page.mouse.wheel(0, 100);
    assert.equal(await width(), up - 1, 'one notch down is one step, whatever was left from the way up');
  } finally { await o.close(); }
});

test('Show_AfterEraserStartsWithPen', async (t) => {
  const o = await openOverlay();
  try {
    const tool = () => o.page.$eval('#tools button.active', (b) => b.dataset.tool);
    for (const [key, expected] of [['x', 'pen'], ['r', 'rect'], ['h', 'highlighter']]) {
      await t.test(key, async () => {
        await show(o);
        await o.page.keyboard.press(key);
        await o.page.evaluate(() => MW.close());
        await show(o);
        assert.equal(await tool(), expected);
      });
    }
  } finally { await o.close(); }
});
