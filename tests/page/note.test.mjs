import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openOverlay, drag, inkedPixels, SHOT1, SHOT2 } from './harness.mjs';

const SUGGESTIONS = { folders: ['Work', 'Home', 'Homework', 'alpha', 'Beta'], tags: ['ui', 'api', 'build', 'guide'] };

const openNote = (o, kind = 'screenshot', suggestions = SUGGESTIONS, prefill = {}, shot = null) =>
  o.page.evaluate(([k, s, p, sh]) => MW.openNote(k, s, p, sh), [kind, suggestions, prefill, shot]);
const focused = (o) => o.page.evaluate(() => document.activeElement.id);
const listed = (o, list) => o.page.$$eval(`#${list} li`, (lis) => (lis.length && !lis[0].parentElement.hidden ? lis.map((l) => l.textContent) : []));
const notes = (o) => o.ofType('note');

test('Suggestions_MatchingInGivenOrder', async (t) => {
  const o = await openOverlay();
  const cases = [
    { field: 'note-folder', list: 'folder-list', typed: 'wor', expected: ['Work', 'Homework'] },
    { field: 'note-folder', list: 'folder-list', typed: 'HOME', expected: ['Home', 'Homework'] },
    { field: 'note-folder', list: 'folder-list', typed: 'zzz', expected: [] },
    { field: 'note-folder', list: 'folder-list', typed: 'ArrowDown', expected: SUGGESTIONS.folders },
    { field: 'note-tags', list: 'tag-list', typed: 'ui', expected: ['ui', 'build', 'guide'] },
    { field: 'note-tags', list: 'tag-list', typed: 'ArrowDown', expected: SUGGESTIONS.tags },
    // A tag already taken is not offered again.
    { field: 'note-tags', list: 'tag-list', typed: 'ui,u', expected: ['build', 'guide'] },
  ];
  try {
    for (const c of cases) {
      await t.test(`${c.field} ${c.typed}`, async () => {
        await openNote(o);
        await o.page.focus(`#${c.field}`);
        if (c.typed === 'ArrowDown') await o.page.keyboard.press('ArrowDown');
        else await o.page.keyboard.type(c.typed);
        assert.deepEqual(await listed(o, c.list), c.expected);
        await o.page.keyboard.press('Escape');  // closes the list
        await o.page.keyboard.press('Escape');  // cancels
      });
    }
  } finally { await o.close(); }
});

// Shift-Tab reaches WebKitGTK as X's ISO_Left_Tab with Shift held, as a keyboard sends it.
test('Dialog_OpensWithFocusInNoteAndTabCycles', async () => {
  const o = await openOverlay();
  try {
    assert.equal(await openNote(o), true, 'a screenshot note resolves at once');
    assert.equal(await focused(o), 'note-text');
    const order = ['note-folder', 'note-tags', 'note-cancel', 'note-save', 'note-text'];
    for (const id of order) {
      await o.page.keyboard.press('Tab');
      assert.equal(await focused(o), id);
    }
    for (const id of ['note-save', 'note-cancel', 'note-tags', 'note-folder', 'note-text']) {
      await o.page.keyboard.press('Shift+Tab');
      assert.equal(await focused(o), id);
    }
  } finally { await o.close(); }
});

test('CtrlEnter_SavesFromAnywhereInDialog', async (t) => {
  const o = await openOverlay();
  try {
    for (const target of ['note-text', 'note-folder', 'note-tags', 'note-cancel']) {
      await t.test(target, async () => {
        await o.forget();
        await openNote(o);
        await o.page.keyboard.type('Quarterly numbers');
        await o.page.fill('#note-folder', 'Work');
        await o.page.focus(`#${target}`);
        await o.page.keyboard.press('Control+Enter');
        assert.deepEqual(await notes(o), [{ type: 'note', action: 'save', note: 'Quarterly numbers', folder: 'Work', tags: [] }]);
        assert.equal(await o.page.isVisible('#note-dialog'), false);
      });
    }
  } finally { await o.close(); }
});

test('Enter_InFolderOrTagsSavesOnlyWithListClosed', async (t) => {
  const o = await openOverlay();
  const cases = [
    { field: 'note-folder', typed: 'hom', expected: { folder: 'Home', tags: [] } },
    { field: 'note-tags', typed: 'ap', expected: { folder: '', tags: ['api'] } },
  ];
  try {
    for (const c of cases) {
      await t.test(c.field, async () => {
        await o.forget();
        await openNote(o);
        await o.page.focus(`#${c.field}`);
        await o.page.keyboard.type(c.typed);
        await o.page.keyboard.press('Enter');   // takes the highlighted suggestion
        assert.deepEqual(await notes(o), [], 'Enter with the list open only picks');
        assert.equal(await o.page.isVisible('#note-dialog'), true);
        await o.page.keyboard.press('Enter');
        assert.deepEqual(await notes(o), [{ type: 'note', action: 'save', note: '', ...c.expected }]);
      });
    }
    await t.test('note field', async () => {
      await o.forget();
      await openNote(o);
      await o.page.keyboard.type('one');
      await o.page.keyboard.press('Enter');
      await o.page.keyboard.type('two');
      assert.deepEqual(await notes(o), [], 'Enter in the note is a new line');
      await o.page.click('#note-save');
      assert.deepEqual((await notes(o))[0].note, 'one\ntwo');
    });
  } finally { await o.close(); }
});

test('Escape_CancelsWithoutExit', async () => {
  const o = await openOverlay();
  try {
    await o.page.evaluate((shot) => MW.show(shot), SHOT1);
    await openNote(o, 'drawing', SUGGESTIONS, {}, SHOT1);
    await o.page.keyboard.type('draft');
    await o.page.keyboard.press('Tab');
    await o.page.keyboard.type('w');
    assert.notDeepEqual(await listed(o, 'folder-list'), []);
    await o.page.keyboard.press('Escape');
    assert.deepEqual(await listed(o, 'folder-list'), [], 'first Escape closes the list');
    assert.equal(await o.page.isVisible('#note-dialog'), true);
    await o.page.keyboard.press('Escape');
    assert.deepEqual(await notes(o), [{ type: 'note', action: 'cancel', note: 'draft', folder: 'w', tags: [] }]);
    assert.deepEqual(await o.ofType('exit'), []);
    assert.equal(await o.page.isVisible('#toolbar'), true, 'the drawing session goes on');
  } finally { await o.close(); }
});

test('Save_PostsExactBody', async (t) => {
  const o = await openOverlay();
  const cases = [
    { name: 'chips and commas', tags: 'tax, 2024,  receipts ,', expected: ['tax', '2024', 'receipts'] },
    { name: 'pending text is a tag', tags: 'one,two', expected: ['one', 'two'] },
    { name: 'duplicates once', tags: 'a,a,b', expected: ['a', 'b'] },
  ];
  try {
    for (const c of cases) {
      await t.test(c.name, async () => {
        await o.forget();
        await openNote(o);
        await o.page.keyboard.type('Line one');
        await o.page.keyboard.press('Enter');
        await o.page.keyboard.type('Line two');
        await o.page.fill('#note-folder', '  Receipts ');
        await o.page.focus('#note-tags');
        await o.page.keyboard.type(c.tags);
        await o.page.click('#note-save');
        assert.deepEqual(await notes(o), [{ type: 'note', action: 'save', note: 'Line one\nLine two', folder: 'Receipts', tags: c.expected }]);
      });
    }
    await t.test('cancel button', async () => {
      await o.forget();
      await openNote(o);
      await o.page.keyboard.type('x');
      await o.page.click('#note-cancel');
      assert.deepEqual(await notes(o), [{ type: 'note', action: 'cancel', note: 'x', folder: '', tags: [] }]);
    });
  } finally { await o.close(); }
});

test('Edit_PrefillShownAndChipsRemovable', async () => {
  const o = await openOverlay();
  try {
    assert.equal(await openNote(o, 'edit', SUGGESTIONS, { note: 'old note', folder: 'Home', tags: ['a', 'b'] }), true);
    assert.equal(await o.page.inputValue('#note-text'), 'old note');
    assert.equal(await o.page.inputValue('#note-folder'), 'Home');
    assert.deepEqual(await o.page.$$eval('#tag-chips .chip', (cs) => cs.map((c) => c.firstChild.textContent)), ['a', 'b']);
    await o.page.focus('#note-tags');
    await o.page.keyboard.press('Backspace');
    await o.page.keyboard.press('Control+Enter');
    assert.deepEqual(await notes(o), [{ type: 'note', action: 'save', note: 'old note', folder: 'Home', tags: ['a'] }]);
  } finally { await o.close(); }
});

test('OpenNote_OddArgumentsOpenEmptyDialog', async (t) => {
  const o = await openOverlay();
  const cases = [
    [null, null],
    ['folders', 'note'],
    [{ folders: 'Work', tags: [1, null, 'ok'] }, { note: 5, folder: ['x'], tags: 'a,b' }],
  ];
  try {
    for (const [suggestions, prefill] of cases) {
      await t.test(JSON.stringify([suggestions, prefill]), async () => {
        await o.forget();
        assert.equal(await openNote(o, 'edit', suggestions, prefill), true);
        await o.page.focus('#note-tags');
        await o.page.keyboard.press('ArrowDown');
        const offered = await listed(o, 'tag-list');
        assert.ok(offered.every((s) => s === 'ok'));
        await o.page.keyboard.press('Control+Enter');
        assert.deepEqual(await notes(o), [{ type: 'note', action: 'save', note: '', folder: '', tags: [] }]);
      });
    }
    assert.deepEqual(o.errors, []);
  } finally { await o.close(); }
});

test('Editing_FollowsDialogFocus', async () => {
  const o = await openOverlay();
  try {
    await openNote(o);
    await o.page.keyboard.press('Tab');
    await o.page.keyboard.press('Tab');
    await o.page.keyboard.press('Tab');   // onto the Cancel button: no text field
    await o.page.keyboard.press('Shift+Tab');
    await o.page.keyboard.press('Control+Enter');
    assert.deepEqual((await o.ofType('editing')).map((m) => m.value), [true, false, true, false, true, false, true, false]);
  } finally { await o.close(); }
});

test('Dialog_KeysDoNotReachDrawing', async () => {
  const o = await openOverlay();
  try {
    await o.page.evaluate((shot) => MW.show(shot), SHOT1);
    await drag(o.page, [100, 100], [300, 100]);
    const before = await inkedPixels(o.page);
    await openNote(o, 'drawing', SUGGESTIONS, {}, SHOT1);
    await o.page.keyboard.type('c b o');
    await o.page.focus('#note-cancel');
    await o.page.keyboard.press('c');
    await o.page.keyboard.press('Delete');
    assert.equal(await inkedPixels(o.page), before);
    assert.deepEqual(await o.ofType('background'), []);
    assert.equal(await o.page.isVisible('#toolbar'), false, 'tools hidden while the dialog is open');
    await o.page.keyboard.press('Escape');
    assert.equal(await o.page.isVisible('#toolbar'), true);
  } finally { await o.close(); }
});

test('CloseOrShow_DismissDialogWithoutNote', async (t) => {
  const o = await openOverlay();
  try {
    for (const call of ['close', 'show']) {
      await t.test(call, async () => {
        await o.forget();
        await openNote(o);
        await o.page.keyboard.type('abandoned');
        await o.page.evaluate((c) => (c === 'close' ? MW.close() : MW.show('')), call);
        assert.equal(await o.page.isVisible('#note-dialog'), false);
        assert.deepEqual(await notes(o), []);
        assert.equal((await o.ofType('editing')).at(-1).value, false, 'the native side hears the field is gone');
      });
    }
  } finally { await o.close(); }
});

test('Dialog_KeepsFocusWhenClickedBeside', async () => {
  const o = await openOverlay();
  try {
    await o.page.evaluate((shot) => MW.show(shot), SHOT1);
    await openNote(o, 'drawing', SUGGESTIONS, {}, SHOT1);
    await o.page.keyboard.type('first');
    await o.page.mouse.click(20, 580);
    assert.equal(await focused(o), 'note-text');
    await o.page.keyboard.type(' words');
    assert.equal(await inkedPixels(o.page), 0, 'the click drew nothing');
    await o.page.keyboard.press('Control+Enter');
    assert.equal((await notes(o))[0].note, 'first words');
  } finally { await o.close(); }
});

// The folder the dialog says a save goes to, for what is typed, with the library's folders
// as suggested: an existing folder matched loosely, otherwise the typed name made safe.
test('Folder_ShowsTheNameThatWillBeUsed', async (t) => {
  const o = await openOverlay();
  const folders = { folders: ['my_project', 'Work', 'Notes'], tags: [] };
  const long = 'é'.repeat(70);
  const cases = [
    { typed: 'Work/Sub', shown: 'Saves in Work-Sub (new folder)' },
    { typed: 'a/b:c', shown: 'Saves in a-b-c (new folder)' },
    { typed: 'My Project', shown: 'Saves in my_project' },
    { typed: '  MY - project ', shown: 'Saves in my_project' },
    { typed: 'work', shown: 'Saves in Work' },
    { typed: '.hidden', shown: 'Saves in hidden (new folder)' },
    { typed: '...', shown: 'Saves in the library folder itself' },
    { typed: '   ', shown: 'Saves in the library folder itself' },
    { typed: long, shown: `Saves in ${'é'.repeat(64)} (new folder)` },
    // 64 emoji are more than a file name's 255 bytes: cut at whole characters that fit.
    { typed: '👍🏽'.repeat(64), shown: `Saves in ${'👍🏽'.repeat(31)} (new folder)` },
  ];
  try {
    for (const c of cases) {
      await t.test(JSON.stringify(c.typed), async () => {
        await openNote(o, 'screenshot', folders);
        await o.page.focus('#note-folder');
        await o.page.keyboard.insertText(c.typed);
        assert.equal(await o.page.$eval('#folder-resolved', (e) => e.textContent), c.shown);
        await o.page.keyboard.press('Escape');
        await o.page.keyboard.press('Escape');
      });
    }
    await t.test('prefilled and picked', async () => {
      await openNote(o, 'edit', folders, { folder: 'notes' });
      assert.equal(await o.page.$eval('#folder-resolved', (e) => e.textContent), 'Saves in Notes');
      await o.page.fill('#note-folder', '');
      await o.page.focus('#note-folder');
      await o.page.keyboard.type('wor');
      await o.page.keyboard.press('Enter');  // takes the suggestion
      assert.equal(await o.page.$eval('#folder-resolved', (e) => e.textContent), 'Saves in Work');
      await o.page.keyboard.press('Escape');
    });
  } finally { await o.close(); }
});

test('Dialog_PanelAndFieldsOpaque', async () => {
  const o = await openOverlay();
  try {
    await openNote(o);
    const alphas = await o.page.evaluate(() => ['#note-dialog', '#note-text', '#note-folder', '.tag-box'].map((sel) => {
      const el = document.querySelector(sel);
      const parts = /rgba?\(([^)]*)\)/.exec(getComputedStyle(el).backgroundColor)[1].split(',').map(Number);
      let opacity = 1;
      for (let e = el; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
      return [sel, parts.length === 4 ? parts[3] : 1, opacity];
    }));
    for (const [sel, alpha, opacity] of alphas) assert.deepEqual([sel, alpha, opacity], [sel, 1, 1]);
  } finally { await o.close(); }
});

// A rectangle dragged on a screenshot beside the dialog: its size shown in image pixels and
// sent with the save, at the still's scale; Alt+A goes back to the whole screen.
test('Crop_DraggedOnScreenshotTravelsWithSave', async (t) => {
  const cases = [
    { name: 'scale 1', dpr: 1, shot: SHOT1, drag: [[50, 400], [250, 550]], crop: { x: 50, y: 400, width: 200, height: 150 } },
    { name: 'scale 2', dpr: 2, shot: SHOT2, drag: [[250, 550], [50, 400]], crop: { x: 100, y: 800, width: 400, height: 300 } },
    // A screenshot's still has no name: the screen's own scale.
    { name: 'scale 2 without a still name', dpr: 2, shot: '', drag: [[50, 400], [250, 550]], crop: { x: 100, y: 800, width: 400, height: 300 } },
    // Past the window's edge the rectangle stops at the picture's edge.
    { name: 'beyond the edge', dpr: 1, shot: SHOT1, drag: [[900, 500], [1200, 700]], crop: { x: 900, y: 500, width: 100, height: 100 } },
    { name: 'reset with Alt+A', dpr: 1, shot: SHOT1, drag: [[50, 400], [250, 550]], reset: true, crop: undefined },
    { name: 'a click is no rectangle', dpr: 1, shot: SHOT1, drag: [[50, 400], [50, 400]], crop: undefined },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const o = await openOverlay({ dpr: c.dpr });
      try {
        await openNote(o, 'screenshot', SUGGESTIONS, {}, c.shot);
        await drag(o.page, c.drag[0], c.drag[1]);
        assert.equal(await focused(o), 'note-text', 'the focus stays in the dialog');
        if (c.crop) assert.equal(await o.page.$eval('#crop-size', (e) => e.textContent), `${c.crop.width} × ${c.crop.height}`);
        if (c.reset) {
          await o.page.keyboard.press('Alt+a');
          assert.equal(await o.page.$eval('#crop-size', (e) => e.textContent), `Whole screen, ${1000 * c.dpr} × ${600 * c.dpr}`);
          assert.equal(await o.page.isVisible('#crop-box'), false);
        }
        await o.page.keyboard.type('part');
        await o.page.keyboard.press('Alt+c');
        await o.page.keyboard.press('Control+Enter');
        const [note] = await notes(o);
        assert.deepEqual(note.crop, c.crop);
        assert.equal(note.note, 'part', 'Alt+A and Alt+C typed nothing');
        assert.deepEqual(await o.ofType('copy'), [c.crop ? { type: 'copy', crop: c.crop } : { type: 'copy' }]);
      } finally { await o.close(); }
    });
  }
});

// The window may reach the screen's size only after the dialog opened: the size shown for the
// whole screen follows it.
test('Crop_WholeScreenSizeFollowsTheWindow', async () => {
  const o = await openOverlay({ width: 400, height: 300 });
  try {
    await openNote(o, 'screenshot', SUGGESTIONS, {}, '');
    assert.equal(await o.page.$eval('#crop-size', (e) => e.textContent), 'Whole screen, 400 × 300');
    await o.page.setViewportSize({ width: 1000, height: 600 });
    // The page hears of the new size from its resize event, a moment after the call returns.
    await o.page.waitForFunction(() => document.querySelector('#crop-size').textContent !== 'Whole screen, 400 × 300',
      null, { timeout: 2000 }).catch(() => {});
    assert.equal(await o.page.$eval('#crop-size', (e) => e.textContent), 'Whole screen, 1000 × 600');
  } finally { await o.close(); }
});

test('Crop_OnlyForAScreenshotOnShow', async (t) => {
  const cases = [
    { kind: 'drawing', shot: SHOT1 },
    { kind: 'edit', shot: SHOT1 },
  ];
  const o = await openOverlay();
  try {
    for (const c of cases) {
      await t.test(`${c.kind} ${c.shot}`, async () => {
        await o.forget();
        if (c.kind === 'drawing') await o.page.evaluate((s) => MW.show(s), c.shot);
        await openNote(o, c.kind, SUGGESTIONS, {}, c.shot);
        await drag(o.page, [50, 400], [250, 550]);
        await o.page.keyboard.press('Alt+c');
        await o.page.keyboard.press('Control+Enter');
        const [note] = await notes(o);
        assert.equal('crop' in note, false);
        assert.deepEqual(await o.ofType('copy'), []);
        if (c.kind === 'drawing') await o.page.evaluate(() => MW.close());
      });
    }
  } finally { await o.close(); }
});

test('Crop_DroppedWhenTheDialogCloses', async () => {
  const o = await openOverlay();
  try {
    await openNote(o, 'screenshot', SUGGESTIONS, {}, SHOT1);
    await drag(o.page, [50, 400], [250, 550]);
    await o.page.keyboard.press('Escape');
    const [cancel] = await notes(o);
    assert.equal('crop' in cancel, false, 'a cancel carries no crop');
    await openNote(o, 'screenshot', SUGGESTIONS, {}, SHOT1);
    await o.page.keyboard.press('Control+Enter');
    assert.equal('crop' in (await notes(o))[1], false, 'the next screenshot starts whole');
    assert.equal(await o.page.isVisible('#crop-layer'), false);
  } finally { await o.close(); }
});
