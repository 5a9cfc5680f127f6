import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openOverlay, drag, inkAlpha, inkedPixels, SHOT1 } from './harness.mjs';

const NAME = 'Drawing 2026-12-19 at 07.01.02.png';
const CONFIRM_MS = 2000;
const FAILURE_MS = 6000;

// A drawing session whose drawing has just been saved from its note dialog, as a user does it.
async function savedDrawing() {
  const o = await openOverlay();
  await o.page.evaluate((shot) => MW.show(shot), SHOT1);
  await drag(o.page, [100, 400], [300, 400]);
  await o.page.evaluate((shot) => MW.openNote('drawing', { folders: [], tags: [] }, {}, shot), SHOT1);
  await o.page.click('#note-save');
  assert.equal(await o.page.isVisible('#note-dialog'), false);
  return o;
}

// Records, in the page's own clock, the last moment the confirmation went away.
const watchHiding = (page) => page.evaluate(() => {
  const box = document.getElementById('save-confirm');
  window.__confirmGoneAt = null;
  new MutationObserver(() => { if (box.hidden) window.__confirmGoneAt = performance.now(); })
    .observe(box, { attributes: true, attributeFilter: ['hidden'] });
});

const saved = (page, args) => page.evaluate((a) => ({ shown: MW.saved(...a), at: performance.now() }), args);

const confirmation = (page) => page.evaluate(() => {
  const box = document.getElementById('save-confirm');
  return {
    title: document.getElementById('save-confirm-title').textContent,
    detail: document.getElementById('save-confirm-detail').textContent,
    failed: box.classList.contains('failed'),
    elements: [...box.querySelectorAll('*')].map((e) => e.id),
  };
});

test('Saved_ShownWithItsTextThenGone', async (t) => {
  const cases = [
    { name: 'saved', args: [NAME, 'Work', ''], title: `Saved ${NAME}`, detail: 'in Work', failed: false, lasts: CONFIRM_MS },
    { name: 'saved in the library itself', args: [NAME, 'Glimmer Dock', ''], title: `Saved ${NAME}`, detail: 'in Glimmer Dock', failed: false, lasts: CONFIRM_MS },
    {
      name: 'failed', args: ['', '', '/home/u/Pictures/Glimmer Dock/Notes: Not a directory'],
      title: 'Could not save the drawing', detail: '/home/u/Pictures/Glimmer Dock/Notes: Not a directory', failed: true, lasts: FAILURE_MS,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const o = await savedDrawing();
      try {
        await watchHiding(o.page);
        const focused = await o.page.evaluate(() => document.activeElement && document.activeElement.id);
        const r = await saved(o.page, c.args);
        assert.equal(r.shown, true);
        assert.equal(await o.page.isVisible('#save-confirm'), true);
        const seen = await confirmation(o.page);
        assert.deepEqual({ title: seen.title, detail: seen.detail, failed: seen.failed }, { title: c.title, detail: c.detail, failed: c.failed });
        assert.equal(await o.page.evaluate(() => document.activeElement && document.activeElement.id), focused, 'it takes no focus');
        await o.page.waitForFunction(() => document.getElementById('save-confirm').hidden, undefined, { timeout: c.lasts + 8000 });
        const goneAfter = (await o.page.evaluate(() => window.__confirmGoneAt)) - r.at;
        assert.ok(goneAfter >= c.lasts, `gone after ${Math.round(goneAfter)} ms, meant to stay ${c.lasts} ms`);
        assert.equal(await o.page.isVisible('#toolbar'), true, 'the session goes on');
      } finally { await o.close(); }
    });
  }
});

test('Saved_ASecondSaveShowsItsOwnForTheWholeTime', async () => {
  const o = await savedDrawing();
  try {
    await watchHiding(o.page);
    // Both in the page, so the first one's timer cannot fire between them however loaded the
    // machine is: timers run in the order of their deadlines.
    const second = await o.page.evaluate(async (name) => {
      MW.saved(name, 'Work', '');
      await new Promise((r) => setTimeout(r, 1000));
      MW.saved('Drawing 2026-12-19 at 07.01.09.png', 'Later', '');
      return performance.now();
    }, NAME);
    assert.equal((await confirmation(o.page)).title, 'Saved Drawing 2026-12-19 at 07.01.09.png');
    await o.page.waitForFunction(() => document.getElementById('save-confirm').hidden, undefined, { timeout: CONFIRM_MS + 8000 });
    const goneAfter = (await o.page.evaluate(() => window.__confirmGoneAt)) - second;
    assert.ok(goneAfter >= CONFIRM_MS, `the first one's timer ended the second after ${Math.round(goneAfter)} ms`);
  } finally { await o.close(); }
});

test('Saved_HostileNamesShownAsText', async (t) => {
  const cases = [
    { args: ['<img src=x onerror="window.__ran=1">.png', 'Work', ''], title: 'Saved <img src=x onerror="window.__ran=1">.png', detail: 'in Work' },
    { args: [NAME, '</span><b id="bold">x</b>&amp;', ''], title: `Saved ${NAME}`, detail: 'in </span><b id="bold">x</b>&amp;' },
    { args: ['', '', '<script>window.__ran=1</script>\u202e\u0000'], title: 'Could not save the drawing', detail: '<script>window.__ran=1</script>\u202e\u0000' },
  ];
  const o = await savedDrawing();
  try {
    for (const c of cases) {
      await t.test(JSON.stringify(c.args), async () => {
        assert.equal((await saved(o.page, c.args)).shown, true);
        const seen = await confirmation(o.page);
        assert.deepEqual([seen.title, seen.detail], [c.title, c.detail]);
        assert.deepEqual(seen.elements, ['save-confirm-title', 'save-confirm-detail'], 'no element made from the text');
        await o.page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
        assert.equal(await o.page.evaluate(() => window.__ran), undefined);
      });
    }
    assert.deepEqual(o.errors, []);
  } finally { await o.close(); }
});

test('Saved_NotInTheDrawingItsExportOrTheHistory', async () => {
  const o = await savedDrawing();
  try {
    const crop = () => o.page.evaluate((shot) => MW.annotationCrop(shot, 1000, 600, 1), SHOT1);
    const before = { pixels: await inkedPixels(o.page), crop: await crop() };
    await o.forget();
    await saved(o.page, [NAME, 'Work', '']);
    assert.equal(await o.page.isVisible('#save-confirm'), true);
    assert.deepEqual({ pixels: await inkedPixels(o.page), crop: await crop() }, before, 'the ink and the copy are as they were');
    assert.deepEqual(await o.posted(), [], 'nothing goes to the native side');

    // Clicks go through it to the drawing: a stroke across it is drawn.
    const box = await o.page.$eval('#save-confirm', (e) => { const r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; });
    assert.equal(await o.page.evaluate(([x, y]) => document.elementFromPoint(x, y).id, box), 'live');
    await drag(o.page, [box[0] - 60, box[1]], [box[0] + 60, box[1]]);
    assert.ok((await inkAlpha(o.page, [box]))[0] > 0, 'the stroke under the confirmation');

    await o.page.evaluate(() => MW.close());
    assert.equal(await o.page.isVisible('#save-confirm'), false, 'it goes with the overlay');
    const history = await o.ofType('history');
    assert.equal(history.length, 1);
    const [entry] = JSON.parse(history[0].json);
    assert.deepEqual(entry.strokes.map((s) => s.tool), ['pen', 'pen'], 'only the two strokes');
  } finally { await o.close(); }
});

test('Saved_IgnoredWithoutASessionOrAnythingToSay', async (t) => {
  const cases = [
    { name: 'no session', session: false, args: [NAME, 'Work', ''] },
    { name: 'no name and no error', session: true, args: ['', 'Work', ''] },
    { name: 'not strings', session: true, args: [42, { folder: 1 }, null] },
    { name: 'no arguments', session: true, args: [] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const o = await openOverlay();
      try {
        if (c.session) await o.page.evaluate((shot) => MW.show(shot), SHOT1);
        assert.equal((await saved(o.page, c.args)).shown, false);
        assert.equal(await o.page.isVisible('#save-confirm'), false);
        assert.deepEqual(o.errors, []);
      } finally { await o.close(); }
    });
  }
  await t.test('a new showing or note dialog ends it', async () => {
    const o = await savedDrawing();
    try {
      for (const next of ['openNote', 'show']) {
        await saved(o.page, [NAME, 'Work', '']);
        assert.equal(await o.page.isVisible('#save-confirm'), true);
        await o.page.evaluate(([call, shot]) => (call === 'show' ? MW.show(shot) : MW.openNote('drawing', {}, {}, shot)), [next, SHOT1]);
        assert.equal(await o.page.isVisible('#save-confirm'), false, next);
        if (next === 'openNote') await o.page.click('#note-cancel');
      }
    } finally { await o.close(); }
  });
});
