import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openOverlay, drag, decodePNG, SHOT1, SHOT2 } from './harness.mjs';

const W = 800;
const H = 500;

// The drawing export: width = innerWidth × the shot's N, or × devicePixelRatio without one.
const EXPORTS = [
  { dpr: 1, shot: SHOT1, scale: 1 },
  { dpr: 2, shot: SHOT2, scale: 2 },
  { dpr: 1, shot: SHOT2, scale: 2 },      // a @2x still shown on a 1x page
  { dpr: 2, shot: null, scale: 2 },       // background off: no shot
  { dpr: 2, shot: 'not-a-still@2x', scale: 2 },
  { dpr: 1, shot: '0a1b2c3d-0000-4000-8000-00000000abcd@3x', scale: 1 },  // lower case is no still name
];

test('DrawingExport_SizeAndInkAtStillScale', async (t) => {
  for (const c of EXPORTS) {
    await t.test(`dpr ${c.dpr} shot ${c.shot}`, async () => {
      const o = await openOverlay({ width: W, height: H, dpr: c.dpr });
      try {
        await o.page.evaluate((shot) => MW.show(shot), c.shot || '');
        await o.page.keyboard.press('r');
        await drag(o.page, [100, 200], [300, 300]);
        const url = await o.page.evaluate((shot) => MW.openNote('drawing', { folders: [], tags: [] }, {}, shot), c.shot);
        assert.match(url, /^data:image\/png;base64,[A-Za-z0-9+/]+=*$/);
        const s = c.scale;
        const img = await decodePNG(o.page, url, [[100 * s, 250 * s], [200 * s, 250 * s], [10, 10]]);
        assert.equal(img.width, W * s);
        assert.equal(img.height, H * s);
        assert.ok(img.alpha[0] > 0, 'the rectangle\'s left edge, scaled');
        assert.deepEqual(img.alpha.slice(1), [0, 0], 'transparent inside and elsewhere');
        assert.equal(await o.page.isVisible('#note-dialog'), true, 'the dialog opens for the drawing');
      } finally { await o.close(); }
    });
  }
});

test('DrawingExport_EmptyDrawingIsTransparent', async () => {
  const o = await openOverlay({ width: W, height: H });
  try {
    await o.page.evaluate((shot) => MW.show(shot), SHOT1);
    const img = await decodePNG(o.page, await o.page.evaluate((shot) => MW.openNote('drawing', {}, {}, shot), SHOT1));
    assert.deepEqual([img.width, img.height, img.ink], [W, H, null]);
  } finally { await o.close(); }
});

const crop = (o, shot, w, h, s) => o.page.evaluate((a) => MW.annotationCrop(...a), [shot, w, h, s]);

test('AnnotationCrop_InkBoxWithMarginAtScale', async (t) => {
  const cases = [
    // A 4 px pen line from (200,200) to (400,200), below the toolbar: ink spans x 198..402,
    // y 198..202 in CSS px; the crop adds 8 px of margin on every side.
    { name: 'scale 1', dpr: 1, shot: SHOT1, w: W, h: H, s: 1, box: [190, 190, 220, 20] },
    { name: 'scale 2', dpr: 2, shot: SHOT2, w: W * 2, h: H * 2, s: 2, box: [380, 380, 440, 40] },
    { name: 'scale 2 on a 1x page', dpr: 1, shot: SHOT2, w: W * 2, h: H * 2, s: 2, box: [380, 380, 440, 40] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const o = await openOverlay({ width: W, height: H, dpr: c.dpr });
      try {
        await o.page.evaluate((shot) => MW.show(shot), c.shot);
        await drag(o.page, [200, 200], [400, 200], 4);
        const r = await crop(o, c.shot, c.w, c.h, c.s);
        assert.deepEqual(Object.keys(r).sort(), ['png', 'x', 'y']);
        assert.ok(Number.isInteger(r.x) && Number.isInteger(r.y));
        assert.match(r.png, /^[A-Za-z0-9+/]+=*$/, 'plain Base64 without prefix or line breaks');
        const img = await decodePNG(o.page, r.png);
        const [bx, by, bw, bh] = c.box;
        const tol = c.s;  // antialiasing may touch one more device pixel on each side
        assert.ok(Math.abs(r.x - bx) <= tol && Math.abs(r.y - by) <= tol, `origin ${r.x},${r.y}`);
        assert.ok(Math.abs(img.width - bw) <= 2 * tol && Math.abs(img.height - bh) <= 2 * tol, `size ${img.width}x${img.height}`);
        // The margin is still, not ink: the ink sits 8 CSS px in from every edge.
        const m = 8 * c.s;
        assert.ok(Math.abs(img.ink.x0 - m) <= tol && Math.abs(img.ink.y0 - m) <= tol);
        assert.ok(Math.abs(img.width - 1 - img.ink.x1 - m) <= tol && Math.abs(img.height - 1 - img.ink.y1 - m) <= tol);
      } finally { await o.close(); }
    });
  }
});

test('AnnotationCrop_ClippedToStill', async () => {
  const o = await openOverlay({ width: W, height: H });
  try {
    await o.page.evaluate((shot) => MW.show(shot), SHOT1);
    await drag(o.page, [2, 3], [700, 3], 4);
    // A still smaller than the page (a board shot from a smaller screen) cuts the ink.
    const r = await crop(o, SHOT1, 600, 400, 1);
    const img = await decodePNG(o.page, r.png);
    assert.deepEqual([r.x, r.y], [0, 0]);
    assert.equal(img.width, 600);
    assert.ok(img.height <= 14 && img.height >= 12, `height ${img.height}`);
  } finally { await o.close(); }
});

test('AnnotationCrop_NullWithoutInk', async (t) => {
  const o = await openOverlay({ width: W, height: H });
  try {
    const cases = [
      ['no session', async () => {}],
      ['empty session', async () => o.page.evaluate((shot) => MW.show(shot), SHOT1)],
      ['all ink erased', async () => {
        await o.page.evaluate((shot) => MW.show(shot), SHOT1);
        await drag(o.page, [100, 200], [140, 200]);
        await o.page.keyboard.press('x');
        await drag(o.page, [90, 200], [150, 200], 12);
      }],
      ['undone', async () => {
        await o.page.evaluate((shot) => MW.show(shot), SHOT1);
        await drag(o.page, [100, 200], [140, 200]);
        await o.page.keyboard.press('Control+z');
      }],
      ['ink outside the still', async () => {
        await o.page.evaluate((shot) => MW.show(shot), SHOT1);
        await drag(o.page, [700, 450], [750, 480]);
      }],
    ];
    for (const [name, setUp] of cases) {
      await t.test(name, async () => {
        await setUp();
        assert.equal(await crop(o, SHOT1, 600, 400, 1), null);
        await o.page.keyboard.press('p');
      });
    }
  } finally { await o.close(); }
});
