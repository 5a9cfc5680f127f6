import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openOverlay, drag, inkAlpha, inkedPixels, SHOT1 } from './harness.mjs';

const show = (o) => o.page.evaluate((shot) => MW.show(shot), SHOT1);

function countInk(page, [x0, y0, x1, y1]) {
  return page.evaluate(([a, b, c, d]) => {
    const cv = document.getElementById('ink');
    const s = cv.width / window.innerWidth;
    const data = cv.getContext('2d').getImageData(a * s, b * s, (c - a) * s, (d - b) * s).data;
    let n = 0;
    for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) n++;
    return n;
  }, [x0, y0, x1, y1]);
}

// `read()` again until `ok` holds or `ms` have passed; the last value either way. For what the
// page paints on its next frame, which a loaded machine delays.
async function eventually(read, ok, ms = 3000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await read();
    if (ok(value) || Date.now() >= end) return value;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Each tool drawn once with the default medium width; `inked` points must carry ink and
// `clear` points (inside the shape or just beside it) must not.
const SHAPES = [
  { tool: 'pen', key: 'p', from: [100, 100], to: [300, 100], inked: [[120, 100], [200, 100], [280, 100]], clear: [[200, 106], [200, 94], [320, 100]] },
  { tool: 'line', key: 'l', from: [100, 200], to: [300, 300], inked: [[150, 225], [200, 250], [250, 275]], clear: [[200, 200], [300, 200], [100, 300]] },
  { tool: 'rect', key: 'r', from: [400, 100], to: [600, 200], inked: [[500, 100], [400, 150], [600, 150], [500, 200]], clear: [[500, 150], [620, 150], [500, 90]] },
  { tool: 'ellipse', key: 'e', from: [400, 300], to: [600, 500], inked: [[400, 400], [600, 400], [500, 300], [500, 500]], clear: [[500, 400], [405, 305], [595, 495]] },
  // Beside the tip, where a plain line of this width has no ink, the arrow has its head.
  { tool: 'arrow', key: 'a', from: [100, 400], to: [300, 400], inked: [[150, 400], [292, 403], [292, 397]], clear: [[150, 406], [310, 400]] },
];

test('Tool_DrawsItsShape', async (t) => {
  const o = await openOverlay();
  try {
    for (const c of SHAPES) {
      await t.test(c.tool, async () => {
        await show(o);
        await o.page.keyboard.press(c.key);
        await drag(o.page, c.from, c.to);
        assert.deepEqual((await inkAlpha(o.page, c.inked)).map((a) => a > 0), c.inked.map(() => true), 'ink on the shape');
        assert.deepEqual(await inkAlpha(o.page, c.clear), c.clear.map(() => 0), 'no ink off the shape');
      });
    }
    assert.deepEqual(o.errors, []);
  } finally { await o.close(); }
});

test('Highlighter_WideAndTranslucent', async () => {
  const o = await openOverlay();
  try {
    await show(o);
    await o.page.keyboard.press('h');
    await drag(o.page, [100, 300], [400, 300]);
    const [middle, edge, outside] = await inkAlpha(o.page, [[250, 300], [250, 309], [250, 322]]);
    assert.ok(middle > 40 && middle < 140, `translucent, got alpha ${middle}`);
    assert.equal(edge, middle, 'one even wash across the width of the stroke');
    assert.equal(outside, 0);
  } finally { await o.close(); }
});

test('Eraser_RemovesInkUnderItOnly', async () => {
  const o = await openOverlay();
  try {
    await show(o);
    await drag(o.page, [100, 200], [500, 200]);
    await o.page.keyboard.press('x');
    await drag(o.page, [300, 150], [300, 250]);
    assert.deepEqual(await inkAlpha(o.page, [[300, 200], [150, 200], [450, 200]]).then((a) => a.map((v) => v > 0)), [false, true, true]);
    // The erased stroke is undoable like any other.
    await o.page.keyboard.press('Control+z');
    assert.ok((await inkAlpha(o.page, [[300, 200]]))[0] > 0);
  } finally { await o.close(); }
});

test('Text_TypedAtClickAndKeptOnCtrlEnter', async () => {
  const o = await openOverlay();
  try {
    await show(o);
    await drag(o.page, [100, 500], [200, 500]);
    await o.page.keyboard.press('t');
    await o.page.mouse.click(400, 300);
    // Tool keys typed into the text are text, not tool changes, and Ctrl-Z edits the text.
    await o.page.keyboard.type('Reportx');
    await o.page.keyboard.press('Control+z');
    assert.ok((await inkAlpha(o.page, [[150, 500]]))[0] > 0, 'Ctrl-Z in the text field leaves the drawing alone');
    await o.page.keyboard.press('Control+a');
    await o.page.keyboard.type('Report');
    await o.page.keyboard.press('Control+Enter');
    assert.equal(await o.page.$$eval('.text-entry', (els) => els.length), 0, 'the field is gone');
    assert.ok(await eventually(() => countInk(o.page, [400, 285, 520, 315]), (n) => n > 50) > 50, 'text painted right of the click');
    assert.equal(await countInk(o.page, [300, 280, 395, 320]), 0, 'nothing left of the click');
    assert.equal(await o.page.$eval('button[data-tool="text"]', (b) => b.classList.contains('active')), true);
    await o.page.keyboard.press('Control+z');
    assert.equal(await countInk(o.page, [400, 285, 520, 315]), 0, 'undo removes the text');
    assert.ok((await inkAlpha(o.page, [[150, 500]]))[0] > 0, 'and only the text');
  } finally { await o.close(); }
});

// The strokes of the session, as the page hands them to the native side when it closes.
async function closedStrokes(o) {
  await o.page.evaluate(() => MW.close());
  const history = await o.ofType('history');
  if (history.length === 0) return [];
  return JSON.parse(history[history.length - 1].json)[0].strokes;
}

// What is typed into a text box stays text until the box is ended, whatever the keys; every
// way of ending it keeps the text. `end` is the key (or "click") that ends the box.
const TYPING = [
  { name: 'Enter is a new line, letters after it are text', keys: ['check', 'Enter', 'cache', 'Enter', 'bore'], end: 'Escape', text: 'check\ncache\nbore' },
  { name: 'Escape keeps what was typed', keys: ['Escape'], pre: 'pxlt', end: null, text: 'pxlt' },
  { name: 'a click elsewhere keeps it', keys: ['Delete note'], end: 'click', text: 'Delete note' },
  { name: 'Ctrl-Enter keeps it', keys: ['one', 'Enter', 'two'], end: 'Control+Enter', text: 'one\ntwo' },
  { name: 'shift-Enter is a new line too', keys: ['a', 'Shift+Enter', 'b'], end: 'Escape', text: 'a\nb' },
  { name: 'digits and shortcut letters', keys: ['1 2 c o b ?'], end: 'Escape', text: '1 2 c o b ?' },
];

test('Text_TypingTable', async (t) => {
  const o = await openOverlay();
  try {
    for (const c of TYPING) {
      await t.test(c.name, async () => {
        await o.forget();
        await show(o);
        await o.page.keyboard.press('p');
        await drag(o.page, [100, 500], [200, 500]);
        await o.page.keyboard.press('t');
        await o.page.mouse.click(400, 300);
        if (c.pre) await o.page.keyboard.type(c.pre);
        for (const k of c.keys) {
          if (/^(Enter|Escape|Shift\+Enter|Control\+Enter)$/.test(k)) await o.page.keyboard.press(k);
          else await o.page.keyboard.type(k);
        }
        assert.equal(await o.page.$eval('#toolbar button.active[data-tool]', (b) => b.dataset.tool), 'text', 'no tool key acted');
        if (c.end === 'click') await o.page.mouse.click(700, 100);
        else if (c.end) await o.page.keyboard.press(c.end);
        assert.equal(await o.page.$$eval('.text-entry', (els) => els.length), 0, 'the box has ended');
        assert.ok((await inkAlpha(o.page, [[150, 500]]))[0] > 0, 'the drawing was not cleared');
        assert.deepEqual(await o.ofType('exit'), [], 'the overlay stays');
        // Once the box has ended, letters are tool keys again.
        await o.page.keyboard.press('r');
        assert.equal(await o.page.$eval('#toolbar button.active[data-tool]', (b) => b.dataset.tool), 'rect');
        const strokes = await closedStrokes(o);
        assert.deepEqual(strokes.map((s) => s.tool), ['pen', 'text']);
        assert.equal(strokes[1].text, c.text);
      });
    }
    assert.deepEqual(o.errors, []);
  } finally { await o.close(); }
});

test('Text_PastedManyLinesGrowsField', async () => {
  const o = await openOverlay();
  try {
    await show(o);
    await o.page.keyboard.press('t');
    await o.page.mouse.click(400, 300);
    // A paste arrives as one input event however many lines it holds.
    const lines = 300000;
    const height = await o.page.evaluate((n) => {
      const f = document.activeElement;
      f.value = 'x\n'.repeat(n - 1) + 'wide line of pasted text';
      f.dispatchEvent(new Event('input'));
      return parseFloat(f.style.height);
    }, lines);
    assert.deepEqual(o.errors, []);
    assert.ok(height >= lines * 24, `height ${height}`);
  } finally { await o.close(); }
});

test('UndoRedo_StepThroughStrokes', async () => {
  const o = await openOverlay();
  try {
    await show(o);
    const A = [150, 100];
    const B = [150, 300];
    await drag(o.page, [100, 100], [200, 100]);
    await drag(o.page, [100, 300], [200, 300]);
    const state = async () => (await inkAlpha(o.page, [A, B])).map((a) => a > 0);
    const steps = [
      ['Control+z', [true, false]],
      ['Control+z', [false, false]],
      ['Control+z', [false, false]],          // nothing left to undo
      ['Control+Shift+z', [true, false]],
      ['Control+y', [true, true]],
      ['Control+y', [true, true]],            // nothing left to redo
    ];
    for (const [key, expected] of steps) {
      await o.page.keyboard.press(key);
      assert.deepEqual(await state(), expected, `after ${key}`);
    }
    // A new stroke after an undo drops what could have been redone.
    await o.page.keyboard.press('Control+z');
    await drag(o.page, [100, 500], [200, 500]);
    await o.page.keyboard.press('Control+y');
    assert.deepEqual(await state(), [true, false]);
    // The toolbar's buttons do the same.
    await o.page.click('button[data-action="undo"]');
    assert.deepEqual((await inkAlpha(o.page, [[150, 500]])).map((a) => a > 0), [false]);
    await o.page.click('button[data-action="redo"]');
    assert.deepEqual((await inkAlpha(o.page, [[150, 500]])).map((a) => a > 0), [true]);
  } finally { await o.close(); }
});

test('Clear_RemovesAllAndIsUndoable', async (t) => {
  const o = await openOverlay();
  try {
    for (const key of ['c', 'Delete']) {
      await t.test(key, async () => {
        await show(o);
        await drag(o.page, [100, 100], [300, 200]);
        await drag(o.page, [400, 400], [500, 300]);
        await o.page.keyboard.press(key);
        assert.equal(await inkedPixels(o.page), 0);
        await o.page.keyboard.press('Control+z');
        assert.deepEqual((await inkAlpha(o.page, [[100, 100], [400, 400]])).map((a) => a > 0), [true, true]);
      });
    }
  } finally { await o.close(); }
});

test('Toolbar_MarksOnlyTheActiveTool', async () => {
  const o = await openOverlay();
  try {
    await show(o);
    const active = () => o.page.$$eval('#tools button', (bs) => bs.filter((b) => b.classList.contains('active') && b.getAttribute('aria-pressed') === 'true').map((b) => b.dataset.tool));
    assert.deepEqual(await active(), ['pen']);
    for (const [key, tool] of [['h', 'highlighter'], ['l', 'line'], ['a', 'arrow'], ['r', 'rect'], ['e', 'ellipse'], ['t', 'text'], ['x', 'eraser'], ['P', 'pen']]) {
      await o.page.keyboard.press(key);
      assert.deepEqual(await active(), [tool], `after ${key}`);
    }
    // A click on the toolbar changes the tool but leaves the keys with the drawing.
    await o.page.click('button[data-tool="rect"]');
    assert.deepEqual(await active(), ['rect']);
    assert.equal(await o.page.evaluate(() => document.activeElement === document.body), true);
    await o.page.keyboard.press('e');
    assert.deepEqual(await active(), ['ellipse']);
    assert.equal(await o.page.$eval('#toolbar', (t) => t.textContent.includes('P') && t.textContent.includes('X')), true, 'shortcuts shown');
  } finally { await o.close(); }
});

test('ColourAndWidth_UsedByNextStroke', async () => {
  const o = await openOverlay();
  try {
    await show(o);
    await o.page.keyboard.press('5');               // blue
    await o.page.click('button[data-width="8"]');
    await drag(o.page, [100, 200], [300, 200]);
    const px = await o.page.evaluate(() => [...document.getElementById('ink').getContext('2d').getImageData(200, 203, 1, 1).data]);
    assert.deepEqual(px, [0x0a, 0x84, 0xff, 255], 'blue, and 8 px wide reaches 3 px below the centre');
    assert.deepEqual(await inkAlpha(o.page, [[200, 206]]), [0]);
  } finally { await o.close(); }
});

test('Canvas_DrawnAtDevicePixelRatio', async (t) => {
  for (const dpr of [1, 2]) {
    await t.test(`dpr ${dpr}`, async () => {
      const o = await openOverlay({ width: 800, height: 500, dpr });
      try {
        await show(o);
        await drag(o.page, [100, 200], [300, 200]);
        const r = await o.page.evaluate(() => {
          const c = document.getElementById('ink');
          const s = c.width / window.innerWidth;
          const col = c.getContext('2d').getImageData(200 * s, 180 * s, 1, 40 * s).data;
          let rows = 0;
          for (let i = 3; i < col.length; i += 4) if (col[i] > 128) rows++;
          return { width: c.width, height: c.height, rows };
        });
        assert.equal(r.width, 800 * dpr);
        assert.equal(r.height, 500 * dpr);
        assert.ok(Math.abs(r.rows - 4 * dpr) <= 1, `a 4 px stroke covers ${r.rows} device rows`);
      } finally { await o.close(); }
    });
  }
});

test('Background_TogglePostsAndResetsOnShow', async () => {
  const o = await openOverlay();
  try {
    await show(o);
    const pressed = () => o.page.$eval('button[data-action="background"]', (b) => b.getAttribute('aria-pressed'));
    await o.page.keyboard.press('b');
    assert.equal(await pressed(), 'false');
    await o.page.click('button[data-action="background"]');
    assert.equal(await pressed(), 'true');
    await o.page.keyboard.press('b');
    assert.deepEqual(await o.ofType('background'), [{ type: 'background' }, { type: 'background' }, { type: 'background' }]);
    await show(o);
    assert.equal(await pressed(), 'true', 'a new showing starts with the picture on');
  } finally { await o.close(); }
});

test('Drawing_IgnoredOutsideSession', async () => {
  const o = await openOverlay();
  try {
    await drag(o.page, [100, 100], [300, 300]);
    assert.equal(await inkedPixels(o.page), 0);
    await show(o);
    await drag(o.page, [100, 100], [300, 300]);
    await o.page.evaluate(() => MW.close());
    assert.equal(await inkedPixels(o.page), 0, 'close clears the screen');
    await o.page.evaluate((shot) => MW.show(shot), SHOT1);
    assert.equal(await inkedPixels(o.page), 0, 'a new session starts empty');
  } finally { await o.close(); }
});
