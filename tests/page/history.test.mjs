import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openOverlay, drag, inkAlpha, inkedPixels, decodePNG, SHOT1, SHOT2 } from './harness.mjs';

const SHOT_B = 'FFFFFFFF-1111-4222-8333-444444444444@1x';

// A history entry as the page saves it, with one pen stroke at (x, y).
const entry = (shot, x, y, time = 1700000000000) => ({
  shot, time, preview: '',
  strokes: [{ tool: 'pen', color: '#ff3b30', width: 4, points: [[x, y], [x + 60, y]] }],
});

const historyOf = async (o) => (await o.ofType('history')).map((m) => ({ entries: JSON.parse(m.json), shots: m.shots }));

test('Close_WithInkPostsHistoryAndShots', async () => {
  const o = await openOverlay();
  try {
    await o.page.evaluate((shot) => MW.show(shot), SHOT1);
    await drag(o.page, [100, 100], [200, 100]);
    // Posted before close resolves, while the native side still knows this session's still.
    const seenBeforeResolve = await o.page.evaluate(() => {
      const p = MW.close();
      const seen = window.__posted.some((m) => m.type === 'history');
      return p.then(() => seen);
    });
    assert.equal(seenBeforeResolve, true);
    await o.page.evaluate((shot) => MW.show(shot), SHOT_B);
    await drag(o.page, [300, 300], [400, 300]);
    await o.page.evaluate(() => MW.close());
    const h = await historyOf(o);
    assert.equal(h.length, 2);
    assert.deepEqual(h[0].shots, [SHOT1]);
    assert.deepEqual(h[1].shots, [SHOT_B, SHOT1], 'newest first, every still named');
    assert.deepEqual(h[1].entries.map((e) => e.shot), [SHOT_B, SHOT1]);
    for (const e of h[1].entries) {
      assert.equal(typeof e.time, 'number');
      assert.match(e.preview, /^data:image\/png;base64,/);
      assert.ok(e.strokes.length === 1);
    }
  } finally { await o.close(); }
});

test('Close_WithoutInkPostsNoHistory', async (t) => {
  const o = await openOverlay();
  const cases = [
    ['nothing drawn', async () => {}],
    ['undone', async () => { await drag(o.page, [100, 100], [200, 100]); await o.page.keyboard.press('Control+z'); }],
    ['cleared', async () => { await drag(o.page, [100, 100], [200, 100]); await o.page.keyboard.press('c'); }],
    ['erased', async () => {
      await drag(o.page, [100, 100], [130, 100]);
      await o.page.keyboard.press('x');
      await drag(o.page, [90, 100], [140, 100], 12);
      await o.page.keyboard.press('p');
    }],
  ];
  try {
    for (const [name, draw] of cases) {
      await t.test(name, async () => {
        await o.page.evaluate((shot) => MW.show(shot), SHOT1);
        await draw();
        await o.page.evaluate(() => MW.close());
        assert.deepEqual(await o.ofType('history'), []);
      });
    }
  } finally { await o.close(); }
});

test('History_RestoredAndChosenOnBoard', async () => {
  // The history of one run is what the next run finds in window.__MW_HISTORY.
  const first = await openOverlay();
  let saved;
  try {
    for (const [shot, y] of [[SHOT1, 100], [SHOT_B, 300]]) {
      await first.page.evaluate((s) => MW.show(s), shot);
      await drag(first.page, [100, y], [200, y]);
      await first.page.evaluate(() => MW.close());
    }
    saved = (await first.ofType('history')).at(-1).json;
  } finally { await first.close(); }

  const o = await openOverlay({ history: saved });
  try {
    await o.page.evaluate((shot) => MW.show(shot), SHOT2);
    await drag(o.page, [500, 500], [600, 500]);
    await o.page.keyboard.press('o');
    const items = await o.page.$$eval('#history-list .session', (bs) => bs.map((b) => ({ text: b.textContent, img: b.querySelector('img').src })));
    assert.equal(items.length, 2);
    for (const it of items) assert.match(it.img, /^data:image\/png;base64,/);
    assert.notEqual(items[0].text.trim(), '', 'each session shows its time');

    await o.page.click('#history-list li:nth-child(2) .session');   // the older one: SHOT1 at y 100
    assert.deepEqual((await o.ofType('board')), [{ type: 'board', shot: SHOT1 }]);
    assert.deepEqual((await inkAlpha(o.page, [[150, 100], [150, 300], [550, 500]])).map((a) => a > 0), [true, false, false]);
    assert.equal(await o.page.isVisible('#board-banner'), true);

    await o.page.click('#board-back');
    assert.deepEqual((await o.ofType('board')).at(-1), { type: 'board' });
    assert.deepEqual((await inkAlpha(o.page, [[150, 100], [550, 500]])).map((a) => a > 0), [false, true], 'the current session\'s ink is back');
    assert.deepEqual(await o.ofType('history'), [], 'looking changes nothing');
  } finally { await o.close(); }
});

test('Board_EditsKeptInHistoryEntry', async () => {
  const o = await openOverlay({ history: JSON.stringify([entry(SHOT_B, 100, 100), entry(SHOT1, 100, 300)]) });
  try {
    await o.page.evaluate((shot) => MW.show(shot), SHOT2);
    await o.page.keyboard.press('o');
    await o.page.click('#history-list li:nth-child(1) .session');
    await drag(o.page, [400, 400], [500, 400]);
    await o.page.click('#board-back');
    const h = await historyOf(o);
    assert.equal(h.length, 1);
    assert.deepEqual(h[0].entries.map((e) => [e.shot, e.strokes.length]), [[SHOT_B, 2], [SHOT1, 1]]);
    assert.deepEqual(h[0].shots, [SHOT_B, SHOT1]);
    assert.equal(await inkedPixels(o.page), 0, 'the current session is still empty');
  } finally { await o.close(); }
});

test('Board_EntryWithoutStillPostsNoShot', async () => {
  const o = await openOverlay({ history: JSON.stringify([entry('', 100, 100)]) });
  try {
    await o.page.evaluate((shot) => MW.show(shot), SHOT1);
    await o.page.keyboard.press('o');
    await o.page.click('#history-list .session');
    assert.deepEqual(await o.ofType('board'), [{ type: 'board' }]);
    assert.ok((await inkAlpha(o.page, [[130, 100]]))[0] > 0);
  } finally { await o.close(); }
});

test('SavedHistory_OddValuesGiveEmptyHistory', async (t) => {
  const cases = ['{"a": 1}', '"[]"', '42', 'null', '[1, "x", null, {"strokes": "no"}, {"shot": 5, "strokes": [{"tool": "laser"}]}]',
    '[{"strokes": [{"tool": "pen", "color": "red; background: url(x)", "width": 1e9, "points": [[1, 2], ["a", 3], [NaN]]}]}]'];
  for (const text of cases) {
    await t.test(text, async () => {
      const o = await openOverlay({ history: text });
      try {
        await o.page.evaluate((shot) => MW.show(shot), SHOT1);
        await o.page.keyboard.press('o');
        const n = await o.page.$$eval('#history-list .session', (bs) => bs.length);
        await o.page.keyboard.press('Escape');
        await drag(o.page, [100, 100], [200, 100]);
        await o.page.evaluate(() => MW.close());
        const h = await historyOf(o);
        const kept = text.includes('"pen"') ? 1 : 0;   // the one pen stroke survives, cleaned
        assert.equal(n, kept);
        assert.equal(h.at(-1).entries.length, 1 + kept);
        if (kept) {
          const s = h.at(-1).entries[1].strokes[0];
          assert.deepEqual([s.color, s.width, s.points], ['#ff3b30', 4, [[1, 2]]]);
        }
        assert.deepEqual(o.errors, []);
      } finally { await o.close(); }
    });
  }
});

test('History_LongTextKeptAcrossRestart', async () => {
  // What the next run reads back must be what this run showed and saved, even for a paste
  // longer than the saved history lets one text hold.
  const first = await openOverlay();
  let saved;
  let shown;
  try {
    await first.page.evaluate((shot) => MW.show(shot), SHOT1);
    await first.page.keyboard.press('t');
    await first.page.mouse.click(100, 100);
    await first.page.keyboard.insertText('0123456789'.repeat(700));
    shown = await first.page.$eval('.text-entry', (f) => f.value);
    await first.page.keyboard.press('Enter');
    await first.page.evaluate(() => MW.close());
    saved = (await first.ofType('history')).at(-1).json;
  } finally { await first.close(); }
  const savedText = JSON.parse(saved)[0].strokes[0].text;
  assert.ok(savedText === shown, `saved ${savedText.length} of ${shown.length} characters`);

  const o = await openOverlay({ history: saved });
  try {
    await o.page.evaluate((shot) => MW.show(shot), SHOT2);
    await drag(o.page, [300, 300], [400, 300]);
    await o.page.evaluate(() => MW.close());
    const [h] = await historyOf(o);
    const readText = h.entries[1].strokes[0].text;
    assert.ok(readText === shown, `read back ${readText.length} of ${shown.length} characters`);
  } finally { await o.close(); }
});

test('History_KeepsTwentyNewest', async () => {
  const old = Array.from({ length: 25 }, (_, i) => entry(`${String(i).padStart(8, "0")}-0000-4000-8000-000000000000@1x`, 100, 100 + i, 1000 + i));
  const o = await openOverlay({ history: JSON.stringify(old) });
  try {
    await o.page.evaluate((shot) => MW.show(shot), SHOT1);
    await drag(o.page, [100, 90], [200, 90]);
    await o.page.evaluate(() => MW.close());
    const [h] = await historyOf(o);
    assert.equal(h.entries.length, 20);
    assert.equal(h.entries[0].shot, SHOT1);
    assert.deepEqual(h.entries.slice(1).map((e) => e.time), old.slice(0, 19).map((e) => e.time));
    assert.deepEqual(h.shots, h.entries.map((e) => e.shot));
  } finally { await o.close(); }
});

test('Escape_ClosesHistoryListBeforeExit', async () => {
  const o = await openOverlay({ history: JSON.stringify([entry(SHOT_B, 100, 100)]) });
  try {
    await o.page.evaluate((shot) => MW.show(shot), SHOT1);
    await o.page.keyboard.press('o');
    assert.equal(await o.page.isVisible('#history-panel'), true);
    await o.page.keyboard.press('Escape');
    assert.equal(await o.page.isVisible('#history-panel'), false);
    assert.deepEqual(await o.ofType('exit'), []);
    await o.page.keyboard.press('Escape');
    assert.deepEqual(await o.ofType('exit'), [{ type: 'exit' }]);
  } finally { await o.close(); }
});

test('Board_ExportsAndCopiesTheChosenSessionsInk', async () => {
  const o = await openOverlay({ width: 800, height: 500, history: JSON.stringify([entry(SHOT_B, 100, 100)]) });
  try {
    await o.page.evaluate((shot) => MW.show(shot), SHOT1);
    await drag(o.page, [400, 400], [500, 400]);
    await o.page.keyboard.press('o');
    await o.page.click('#history-list .session');
    // The native side puts the chosen still under the page, so exports carry that session's ink.
    const url = await o.page.evaluate((shot) => MW.openNote('drawing', {}, {}, shot), SHOT_B);
    const img = await decodePNG(o.page, url, [[130, 100], [450, 400]]);
    assert.deepEqual(img.alpha.map((a) => a > 0), [true, false]);
    await o.page.keyboard.press('Escape');
    const crop = await o.page.evaluate((shot) => MW.annotationCrop(shot, 800, 500, 1), SHOT_B);
    assert.ok(Math.abs(crop.x - 90) <= 1 && Math.abs(crop.y - 90) <= 1, `crop at ${crop.x},${crop.y}`);
    // Closing while the board is shown still keeps the current session.
    await o.page.evaluate(() => MW.close());
    const [h] = await historyOf(o);
    assert.deepEqual(h.shots, [SHOT1, SHOT_B]);
  } finally { await o.close(); }
});

test('Board_EntryDeleted', async (t) => {
  const three = () => JSON.stringify([entry(SHOT_B, 100, 100, 3000), entry(SHOT1, 100, 300, 2000), entry(SHOT2, 100, 500, 1000)]);
  const cases = [
    { name: 'an entry not on the board', view: null, remove: 2, left: [SHOT_B, SHOT2], boards: [] },
    { name: 'the entry on the board', view: 1, remove: 1, left: [SHOT1, SHOT2], boards: [{ type: 'board', shot: SHOT_B }, { type: 'board' }] },
    { name: 'another entry than the one on the board', view: 1, remove: 3, left: [SHOT_B, SHOT1], boards: [{ type: 'board', shot: SHOT_B }] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const o = await openOverlay({ history: three() });
      try {
        await o.page.evaluate(() => MW.show(''));
        await drag(o.page, [600, 200], [700, 200]);
        await o.page.keyboard.press('o');
        if (c.view) {
          await o.page.click(`#history-list li:nth-child(${c.view}) .session`);
          await o.page.keyboard.press('o');
        }
        await o.page.click(`#history-list li:nth-child(${c.remove}) .session-delete`);
        const h = await historyOf(o);
        assert.equal(h.length, 1, 'one history message');
        assert.deepEqual(h[0].entries.map((e) => e.shot), c.left);
        assert.deepEqual(h[0].shots, c.left, 'the deleted entry\'s still is no longer named');
        assert.deepEqual(await o.ofType('board'), c.boards);
        assert.equal(await o.page.$$eval('#history-list li', (lis) => lis.length), 2, 'the list shows what is left');
        const onBoard = c.view && c.view !== c.remove;
        assert.equal(await o.page.isVisible('#board-banner'), !!onBoard);
        // The current session's ink is on screen unless another entry is still on the board.
        assert.equal((await inkAlpha(o.page, [[650, 200]]))[0] > 0, !onBoard);
        await o.page.evaluate(() => MW.close());
        const after = (await historyOf(o)).at(-1);
        assert.equal(after.entries.length, 3, 'the session joins what is left');
        assert.ok(!after.entries.some((e) => e.time === [3000, 2000, 1000][c.remove - 1]), 'the deleted one stays deleted');
      } finally { await o.close(); }
    });
  }
});

test('Board_LastEntryDeletedShowsEmptyList', async () => {
  const o = await openOverlay({ history: JSON.stringify([entry(SHOT_B, 100, 100)]) });
  try {
    await o.page.evaluate((shot) => MW.show(shot), SHOT1);
    await o.page.keyboard.press('o');
    await o.page.click('#history-list .session-delete');
    assert.equal(await o.page.isVisible('#history-empty'), true);
    assert.deepEqual(await historyOf(o), [{ entries: [], shots: [] }]);
  } finally { await o.close(); }
});

test('Board_PanelAndThumbnailsOpaque', async () => {
  const o = await openOverlay({ history: JSON.stringify([entry(SHOT_B, 100, 100)]) });
  try {
    await o.page.evaluate((shot) => MW.show(shot), SHOT1);
    await o.page.keyboard.press('o');
    const alphas = await o.page.evaluate(() => ['#history-panel', '#history-list img', '#toolbar'].map((sel) => {
      const el = document.querySelector(sel);
      const m = /rgba?\(([^)]*)\)/.exec(getComputedStyle(el).backgroundColor);
      const parts = m[1].split(',').map(Number);
      return [sel, parts.length === 4 ? parts[3] : 1, Number(getComputedStyle(el).opacity)];
    }));
    for (const [sel, alpha, opacity] of alphas) assert.deepEqual([sel, alpha, opacity], [sel, 1, 1]);
  } finally { await o.close(); }
});
