import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openOverlay, drag, inkAlpha, SHOT1, SHOT2 } from './harness.mjs';

// The page reads the still asynchronously; both engines' pages can wait on a timer.
const settle = () => new Promise((resolve) => setTimeout(resolve, 300));

// A still that reads like a screen with a secret on it: black text on white, and one
// coloured square to pick from. Served to the page in place of the native still.
async function serveStill(o, { dpr, broken = false }) {
  await o.page.evaluate(([s, broken]) => {
    const c = document.createElement('canvas');
    c.width = window.innerWidth * s;
    c.height = window.innerHeight * s;
    const ctx = c.getContext('2d');
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(0, 0, c.width, c.height);
    ctx.fillStyle = '#000000';
    ctx.font = `${40 * s}px sans-serif`;
    ctx.fillText('SECRET 4711', 110 * s, 160 * s);
    ctx.fillStyle = '#12ab34';
    ctx.fillRect(700 * s, 400 * s, 50 * s, 50 * s);
    const url = broken ? 'data:image/png;base64,AAAA' : c.toDataURL('image/png');
    window.GDStill.urlFor = () => url;
  }, [dpr, broken]);
}

// Every device pixel of the drawing's export inside the CSS rectangle: whether all are opaque,
// how many are black (text), and whether each cell of `cell` CSS pixels is one colour.
function exportedArea(o, shot, [x0, y0, x1, y1], cell) {
  return o.page.evaluate(async ([sh, box, cellSize]) => {
    const url = await MW.openNote('drawing', {}, {}, sh);
    const img = new Image();
    img.src = url;
    await img.decode();
    const s = img.naturalWidth / window.innerWidth;
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const ctx = c.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const [a, b, w, h] = [box[0] * s, box[1] * s, (box[2] - box[0]) * s, (box[3] - box[1]) * s];
    const d = ctx.getImageData(a, b, w, h).data;
    let transparent = 0, black = 0, mixedCells = 0;
    const cells = new Map();
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
      const k = (y * w + x) * 4;
      if (d[k + 3] !== 255) transparent++;
      if (d[k] < 40 && d[k + 1] < 40 && d[k + 2] < 40) black++;
      const key = `${Math.floor(x / (cellSize * s))},${Math.floor(y / (cellSize * s))}`;
      const rgb = `${d[k]},${d[k + 1]},${d[k + 2]}`;
      if (!cells.has(key)) cells.set(key, rgb);
      else if (cells.get(key) !== rgb) { cells.set(key, 'mixed'); }
    }
    for (const v of cells.values()) if (v === 'mixed') mixedCells++;
    const colours = new Set(cells.values());
    document.getElementById('note-cancel').click();
    return { transparent, black, mixedCells, colours: colours.size, scale: s };
  }, [shot, [x0, y0, x1, y1], cell]);
}

test('Pixelate_HidesTheStillInTheExport', async (t) => {
  const cases = [
    { name: 'scale 1', dpr: 1, shot: SHOT1, cells: true },
    { name: 'scale 2', dpr: 2, shot: SHOT2, cells: true },
    // Without the still's pixels the area is covered all the same.
    { name: 'still unreadable', dpr: 1, shot: SHOT1, broken: true, cells: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const o = await openOverlay({ dpr: c.dpr });
      try {
        await serveStill(o, c);
        await o.page.evaluate((shot) => MW.show(shot), c.shot);
        await o.page.keyboard.press('k');
        // From a cell boundary, so that the cells tested are whole ones.
        await drag(o.page, [100, 112], [412, 184]);
        await settle();
        const area = await exportedArea(o, c.shot, [100, 112, 412, 184], 12);
        assert.equal(area.transparent, 0, 'the still shows nowhere through the area');
        assert.equal(area.black, 0, 'no pixel of the text is left');
        assert.equal(area.mixedCells, 0, 'each cell is one colour');
        if (c.cells) assert.ok(area.colours > 5, `cells take the still's colours (${area.colours} colours)`);
        else assert.equal(area.colours, 1, 'one cover');
        // The copy of the drawing covers the same area.
        const crop = await o.page.evaluate(([w, h, s]) => MW.annotationCrop('', w, h, s), [1000 * c.dpr, 600 * c.dpr, c.dpr]);
        assert.ok(crop && crop.x <= 100 * c.dpr && crop.y <= 112 * c.dpr, JSON.stringify(crop && { x: crop.x, y: crop.y }));
        assert.deepEqual(o.errors, []);
      } finally { await o.close(); }
    });
  }
});

test('Pixelate_KeptInHistoryWithItsCells', async () => {
  const o = await openOverlay();
  try {
    await serveStill(o, { dpr: 1 });
    await o.page.evaluate((shot) => MW.show(shot), SHOT1);
    await o.page.keyboard.press('k');
    await drag(o.page, [100, 100], [220, 136]);
    await settle();
    await o.page.evaluate(() => MW.close());
    const [h] = await o.ofType('history');
    const [stroke] = JSON.parse(h.json)[0].strokes;
    assert.equal(stroke.tool, 'pixelate');
    assert.equal(stroke.colors.length, 10 * 3, '120 x 36 px in 12 px cells');
    for (const colour of stroke.colors) assert.match(colour, /^#[0-9a-f]{6}$/);
    assert.ok(stroke.colors.some((c) => c !== '#ffffff'), 'the text darkens some cells');
  } finally { await o.close(); }
});

const strokesAfterClose = async (o) => {
  await o.page.evaluate(() => MW.close());
  const h = await o.ofType('history');
  return JSON.parse(h.at(-1).json)[0].strokes;
};

test('Marker_CountsUpAndUndoGivesTheNumberBack', async () => {
  const o = await openOverlay();
  try {
    await o.page.evaluate((shot) => MW.show(shot), SHOT1);
    await o.page.keyboard.press('n');
    for (const x of [200, 300, 400]) await o.page.mouse.click(x, 300);
    await o.page.keyboard.press('Control+z');
    await o.page.mouse.click(500, 300);
    assert.ok((await inkAlpha(o.page, [[200, 300]]))[0] > 0, 'a marker is ink at its click');
    assert.deepEqual((await inkAlpha(o.page, [[400, 300]])), [0], 'the undone one is gone');
    const strokes = await strokesAfterClose(o);
    assert.deepEqual(strokes.map((s) => [s.tool, s.x, s.n]), [['marker', 200, 1], ['marker', 300, 2], ['marker', 500, 3]]);
  } finally { await o.close(); }
});

test('SavedMarks_OddValuesMadeSafe', async (t) => {
  const cases = [
    { stroke: { tool: 'marker', x: 100, y: 100, n: 1e300, color: '#00ff00' }, n: 9999 },
    { stroke: { tool: 'marker', x: 100, y: 100, n: -5 }, n: 1 },
    { stroke: { tool: 'marker', x: 100, y: 100, n: 'lots', color: 'red; x' }, n: 1, color: '#ff3b30' },
    { stroke: { tool: 'marker', x: 100, y: 100, n: 2.7 }, n: 2 },
    { stroke: { tool: 'pixelate', points: [[10, 10], [110, 110]], cell: 1e9, colors: ['#fff'] }, colors: undefined },
    { stroke: { tool: 'pixelate', points: [[0, 0], [1e7, 1e7]], colors: [] }, colors: undefined },
    { stroke: { tool: 'rect', points: [[10, 10], [110, 110]], fill: 'yes' }, fill: undefined },
  ];
  for (const c of cases) {
    await t.test(JSON.stringify(c.stroke), async () => {
      const o = await openOverlay({ history: JSON.stringify([{ shot: '', time: 1, strokes: [c.stroke] }]) });
      try {
        await o.page.evaluate(() => MW.show(''));
        await o.page.keyboard.press('o');
        await o.page.click('#history-list .session');
        await drag(o.page, [600, 500], [700, 500]);
        await o.page.click('#board-back');
        const [h] = await o.ofType('history');
        const [kept] = JSON.parse(h.json)[0].strokes;
        if ('n' in c) assert.equal(kept.n, c.n);
        if ('color' in c) assert.equal(kept.color, c.color);
        if ('colors' in c) assert.equal(kept.colors, c.colors);
        if ('fill' in c) assert.equal(kept.fill, c.fill);
        assert.deepEqual(o.errors, []);
      } finally { await o.close(); }
    });
  }
});

test('Fill_TogglesFilledShapes', async (t) => {
  const o = await openOverlay();
  try {
    for (const [tool, key] of [['rect', 'r'], ['ellipse', 'e']]) {
      await t.test(tool, async () => {
        await o.page.evaluate((shot) => MW.show(shot), SHOT1);
        await o.page.keyboard.press(key);
        await drag(o.page, [100, 200], [300, 400]);
        assert.deepEqual(await inkAlpha(o.page, [[200, 300]]), [0], 'outlined by default');
        await o.page.keyboard.press('f');
        await drag(o.page, [500, 200], [700, 400]);
        assert.equal((await inkAlpha(o.page, [[600, 300]]))[0], 255, 'filled after F');
        await o.page.keyboard.press('f');
      });
    }
  } finally { await o.close(); }
});

// Any colour is chosen in the page: typed as a hex code, or clicked in the panel's grid. The
// letters of the code are text there, not tool keys, and Escape closes the panel only.
test('Colour_AnyTypedClickedOrPickedFromTheScreen', async () => {
  const o = await openOverlay();
  const inkAt = (x, y) => o.page.evaluate(([a, b]) => [...document.getElementById('ink').getContext('2d').getImageData(a, b, 1, 1).data], [x, y]);
  const rgbOf = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  const panelShown = () => o.page.isVisible('#color-panel');
  const tool = () => o.page.$eval('#tools button.active', (b) => b.dataset.tool);
  try {
    await serveStill(o, { dpr: 1 });
    await o.page.evaluate((shot) => MW.show(shot), SHOT1);
    await drag(o.page, [100, 200], [300, 200]);

    await o.page.keyboard.press('#');
    assert.equal(await panelShown(), true);
    assert.equal(await o.page.evaluate(() => document.activeElement.id), 'custom-color');
    await o.page.keyboard.type('7A00C3');
    await o.page.keyboard.press('Enter');
    assert.equal(await panelShown(), false, 'Enter takes the code and closes');
    assert.equal(await tool(), 'pen', 'the code\'s letters chose no tool');
    assert.deepEqual(await inkAt(200, 200), [0xff, 0x3b, 0x30, 255], 'nor cleared the drawing');
    await drag(o.page, [100, 300], [300, 300]);
    assert.deepEqual(await inkAt(200, 300), [0x7a, 0x00, 0xc3, 255]);
    assert.equal(await o.page.$eval('button[data-action="custom-color"]', (b) => b.classList.contains('active')), true);

    await o.page.click('button[data-action="custom-color"]');
    assert.equal(await panelShown(), true);
    const swatch = '#color-grid button:nth-child(16)';
    const picked = await o.page.$eval(swatch, (b) => b.dataset.pick);
    await o.page.click(swatch);
    assert.equal(await panelShown(), false, 'a click on a colour takes it and closes');
    await drag(o.page, [100, 400], [300, 400]);
    assert.deepEqual(await inkAt(200, 400), [...rgbOf(picked), 255]);

    await o.page.keyboard.press('#');
    await o.page.keyboard.press('Escape');
    assert.equal(await panelShown(), false);
    assert.deepEqual(await o.ofType('exit'), [], 'Escape closed the panel only');
    assert.equal(await o.page.$eval('#custom-color', (f) => f.value), picked, 'the colour kept');

    await o.page.keyboard.press('i');
    await o.page.mouse.click(720, 420);  // the green square of the still
    await o.page.waitForFunction(() => document.getElementById('custom-color').value === '#12ab34');
    await o.page.keyboard.press('p');
    await drag(o.page, [100, 500], [300, 500]);
    assert.deepEqual(await inkAt(200, 500), [0x12, 0xab, 0x34, 255]);
    assert.deepEqual(o.errors, []);
  } finally { await o.close(); }
});

// A shape chosen with V moves with the drag (undoably) or goes with Backspace; the topmost
// shape under the pointer is the one taken, and a click on nothing chooses nothing.
test('Select_MovesOrDeletesTheShapeUnderThePointer', async (t) => {
  const cases = [
    { name: 'move a rectangle', grab: [300, 200], to: [300, 400], ink: { moved: [[300, 400], [200, 450]], gone: [[300, 200]] } },
    { name: 'move the pen stroke on top', grab: [250, 300], to: [650, 300], ink: { moved: [[600, 300], [300, 200]], gone: [[170, 300]] } },
    { name: 'delete the rectangle', grab: [200, 220], key: 'Backspace', ink: { moved: [], gone: [[200, 220], [400, 220]] } },
    { name: 'nothing under the pointer', grab: [800, 550], key: 'Backspace', ink: { moved: [[200, 220], [250, 300]], gone: [] } },
  ];
  const o = await openOverlay();
  try {
    for (const c of cases) {
      await t.test(c.name, async () => {
        await o.page.evaluate((shot) => MW.show(shot), SHOT1);
        await o.page.keyboard.press('r');
        await drag(o.page, [200, 200], [400, 300]);   // the rectangle
        await o.page.keyboard.press('p');
        await drag(o.page, [150, 300], [350, 300]);   // a stroke on its bottom side
        await o.page.keyboard.press('v');
        if (c.to) await drag(o.page, c.grab, c.to);
        else await o.page.mouse.click(...c.grab);
        if (c.key) await o.page.keyboard.press(c.key);
        const on = async (pts) => (await inkAlpha(o.page, pts)).map((a) => a > 0);
        assert.deepEqual(await on(c.ink.moved), c.ink.moved.map(() => true), 'where the shape is now');
        assert.deepEqual(await on(c.ink.gone), c.ink.gone.map(() => false), 'where it was');
        if (c.to || c.key) {
          // One undo puts the shape back where it was.
          await o.page.keyboard.press('Control+z');
          if (c.ink.gone.length) assert.deepEqual(await on(c.ink.gone.slice(0, 1)), [true], 'undone');
        }
      });
    }
    assert.deepEqual(o.errors, []);
  } finally { await o.close(); }
});
