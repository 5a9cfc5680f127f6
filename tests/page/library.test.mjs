import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openOverlay, drag, inkedPixels, SHOT1 } from './harness.mjs';

const show = (o) => o.page.evaluate((shot) => MW.show(shot), SHOT1);
const viewOpen = (o) => o.page.evaluate(() => !document.getElementById('library-view').hidden);
const lastSearch = async (o) => (await o.ofType('librarySearch')).at(-1);
const answer = (o, seq, results) => o.page.evaluate(([s, r]) => MW.libraryResults(s, r), [seq, results]);
const shown = (o) => o.page.$$eval('#library-results .result', (lis) => lis.map((li) => ({
  name: li.querySelector('.name').textContent,
  chosen: li.classList.contains('chosen'),
})));

// A result as the native side sends it.
function result(id, extra = {}) {
  return { id, name: id.split('/').pop(), folder: id.includes('/') ? id.split('/')[0] : '', note: [], tags: [], line: [], time: 0, ...extra };
}

// Opens the overlay with a session and the library view, and types `query`.
async function openView(query = '') {
  const o = await openOverlay();
  await show(o);
  await o.page.keyboard.press('/');
  if (query) await o.page.keyboard.type(query);
  return o;
}

test('Library_KeyOpensTheViewTypingAsksAndEscapeGoesBackToTheDrawing', async () => {
  const o = await openView();
  try {
    assert.equal(await viewOpen(o), true);
    assert.equal(await o.page.evaluate(() => document.activeElement.id), 'library-query');
    assert.equal(await o.page.$eval('button[data-action="library"]', (b) => b.getAttribute('aria-pressed')), 'true');
    // The key typed to open the view is not typed into its field.
    assert.equal(await o.page.inputValue('#library-query'), '');
    await o.page.keyboard.type('rec');
    const asked = await o.ofType('librarySearch');
    // Opening asks with the empty field, so the library is read before the first word.
    assert.deepEqual(asked.map((m) => m.query), ['', 'r', 're', 'rec']);
    const seqs = asked.map((m) => m.seq);
    assert.ok(seqs.every((s, i) => Number.isInteger(s) && (i === 0 || s > seqs[i - 1])), `rising numbers: ${seqs}`);
    // Tool keys typed into the field are text: no tool changed, no drawing cleared.
    assert.equal(await o.page.evaluate(() => document.body.dataset.tool), 'pen');

    await o.page.keyboard.press('Escape');
    assert.equal(await viewOpen(o), false);
    assert.equal((await o.ofType('exit')).length, 0, 'Escape closed the view, not the overlay');
    assert.equal(await o.page.$eval('button[data-action="library"]', (b) => b.getAttribute('aria-pressed')), 'false');
    await drag(o.page, [100, 300], [300, 300]);
    assert.ok((await inkedPixels(o.page)) > 0, 'the pen draws again');
    await o.page.keyboard.press('Escape');
    assert.equal((await o.ofType('exit')).length, 1, 'the next Escape closes the overlay');

    // Ctrl+F opens it too, and the toolbar button; a new showing starts closed.
    await show(o);
    await o.page.keyboard.press('Control+f');
    assert.equal(await viewOpen(o), true);
    await show(o);
    assert.equal(await viewOpen(o), false);
    await o.page.click('button[data-action="library"]');
    assert.equal(await viewOpen(o), true);
    assert.deepEqual(o.errors, []);
  } finally {
    await o.close();
  }
});

test('Library_OnlyTheAnswerToTheLatestQueryIsShown', async () => {
  const o = await openView('in');
  try {
    const [, first, second] = await o.ofType('librarySearch');
    assert.equal(await o.page.$eval('#library-status', (p) => p.textContent), 'Searching…');
    assert.equal(await answer(o, first.seq, [result('Stale.png')]), false);
    assert.deepEqual(await shown(o), []);
    assert.equal(await answer(o, second.seq, [result('a.png'), result('Work/b.png')]), true);
    assert.deepEqual(await shown(o), [{ name: 'a.png', chosen: true }, { name: 'b.png', chosen: false }]);
    // The first answer arriving late changes nothing; nor does one the page never asked for.
    assert.equal(await answer(o, first.seq, [result('Stale.png')]), false);
    assert.equal(await answer(o, second.seq + 1, [result('Future.png')]), false);
    assert.deepEqual((await shown(o)).map((r) => r.name), ['a.png', 'b.png']);

    // Emptying the field makes the answer still on its way for the last word stale.
    await o.page.keyboard.press('Backspace');
    const third = await lastSearch(o);
    await o.page.keyboard.press('Backspace');
    assert.equal((await lastSearch(o)).query, '');
    assert.equal(await answer(o, third.seq, [result('Late.png')]), false);
    assert.deepEqual(await shown(o), []);
    assert.match(await o.page.$eval('#library-status', (p) => p.textContent), /Type a word/);

    await o.page.keyboard.type('zz');
    const last = await lastSearch(o);
    assert.equal(await answer(o, last.seq, []), true);
    assert.equal(await o.page.$eval('#library-status', (p) => p.textContent), 'No screenshot matches.');
    // A closed view takes no answer, not even to its latest query.
    await o.page.keyboard.press('Escape');
    assert.equal(await answer(o, last.seq, [result('a.png')]), false);
    assert.deepEqual(o.errors, []);
  } finally {
    await o.close();
  }
});

test('Library_ResultsAreTextWhateverTheyHold', async () => {
  const o = await openView('x');
  try {
    const hostile = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>';
    const id = 'Fol"der/<b>shot<b> &amp; ?#%\'.png';
    const { seq } = await lastSearch(o);
    const accepted = await answer(o, seq, [
      result(id, {
        folder: '<i>Fol"der</i>',
        note: [{ text: 'note ', hit: false }, { text: hostile, hit: true }],
        tags: ['<u>tag</u>', 42, null, ''],
        line: [{ text: '</mark><em>line', hit: false }, { text: 'word', hit: true }, { text: 7, hit: true }, null],
        time: 'yesterday',
      }),
      null, 7, 'a.png', { id: 3 }, { note: 'no id' },
      { id: 'odd.png', name: { toString: 1 }, folder: [], note: 'plain', tags: 'one', line: {}, time: Infinity },
    ]);
    assert.equal(accepted, true);
    const rendered = await o.page.$$eval('#library-results .result', (lis) => lis.map((li) => ({
      name: li.querySelector('.name').textContent,
      folder: li.querySelector('.folder') && li.querySelector('.folder').textContent,
      note: li.querySelector('.note') && li.querySelector('.note').textContent,
      marks: [...li.querySelectorAll('mark')].map((m) => m.textContent),
      tags: [...li.querySelectorAll('.tag')].map((t) => t.textContent),
      line: li.querySelector('.line') && li.querySelector('.line').textContent,
      time: li.querySelector('.time') && li.querySelector('.time').textContent,
      thumb: li.querySelector('img.thumb').getAttribute('src'),
      elements: [...li.querySelectorAll('*')].map((e) => e.tagName.toLowerCase()).sort(),
    })));
    assert.equal(rendered.length, 2, 'only results with a string id are shown');
    const [first, odd] = rendered;
    assert.equal(first.name, '<b>shot<b> &amp; ?#%\'.png');
    assert.equal(first.folder, '<i>Fol"der</i>');
    assert.equal(first.note, `note ${hostile}`);
    assert.deepEqual(first.marks, [hostile, 'word']);
    assert.deepEqual(first.tags, ['#<u>tag</u>']);
    assert.equal(first.line, '</mark><em>lineword');
    assert.equal(first.time, null, 'no date for a time that is not a number');
    assert.equal(first.thumb, `glimmerdock-thumb:///${encodeURIComponent(id)}`);
    // Nothing but the view's own elements: no markup from a result became an element.
    assert.deepEqual([...new Set(first.elements)], ['div', 'img', 'mark', 'span']);
    assert.equal(await o.page.evaluate(() => document.querySelectorAll('img:not(.thumb), script:not([src]), b, i, u, em').length), 0);
    assert.equal(odd.name, 'odd.png');
    assert.deepEqual([odd.note, odd.line, odd.tags, odd.folder], [null, null, [], null]);
    await new Promise((r) => setTimeout(r, 100));  // an onerror would have run by now
    assert.equal(await o.page.evaluate(() => window.__pwned), undefined);
    // The page asked for nothing but its own files and the thumbnails of what it shows.
    const foreign = o.requests.filter((u) => !u.startsWith('file:') && !u.startsWith('glimmerdock-thumb:///') && !u.startsWith('data:'));
    assert.deepEqual(foreign, []);
    assert.deepEqual(o.errors, []);
  } finally {
    await o.close();
  }
});

test('Library_KeysActOnTheChosenResult', async () => {
  const o = await openView('sh');
  try {
    const { seq } = await lastSearch(o);
    await answer(o, seq, [result('one.png'), result('Work/two.png'), result('three.png')]);
    await o.forget();
    const actions = async () => (await o.ofType('libraryAction')).map(({ action, id }) => `${action} ${id}`);

    await o.page.keyboard.press('Enter');
    await o.page.keyboard.press('ArrowDown');
    await o.page.keyboard.press('Alt+c');
    await o.page.keyboard.press('ArrowDown');
    await o.page.keyboard.press('ArrowDown');  // past the last: stays on it
    await o.page.keyboard.press('Alt+o');
    await o.page.keyboard.press('ArrowUp');
    await o.page.keyboard.press('Alt+f');
    assert.deepEqual(await actions(), ['edit one.png', 'copy Work/two.png', 'open three.png', 'show Work/two.png']);
    assert.equal(await o.page.inputValue('#library-query'), 'sh', 'the Alt keys typed nothing');
    assert.deepEqual((await shown(o)).map((r) => r.chosen), [false, true, false]);
    assert.equal((await o.ofType('librarySearch')).length, 0, 'choosing asks nothing');

    // A click on a result edits it; a key typed after the click still goes to the field.
    await o.page.click('#library-results .result[data-index="2"]');
    assert.deepEqual((await actions()).at(-1), 'edit three.png');
    await o.page.keyboard.press('x');
    assert.equal(await o.page.inputValue('#library-query'), 'shx');
    assert.equal(await o.page.evaluate(() => document.body.dataset.tool), 'pen', 'x chose no eraser');

    // With no results the keys do nothing.
    await answer(o, (await lastSearch(o)).seq, []);
    await o.forget();
    for (const key of ['ArrowDown', 'Enter', 'Alt+c']) await o.page.keyboard.press(key);
    assert.deepEqual(await actions(), []);
    assert.deepEqual(o.errors, []);
  } finally {
    await o.close();
  }
});

test('Library_KeyIsShownInTheToolbarAndTheHelpSheet', async () => {
  const o = await openOverlay();
  try {
    await show(o);
    assert.equal(await o.page.$eval('button[data-action="library"] kbd', (k) => k.textContent), '/');
    const help = await o.page.$eval('#help-body', (b) => b.textContent);
    for (const words of ['Search the library', 'Library view', 'Alt+C', 'Alt+O', 'Alt+F']) assert.ok(help.includes(words), words);
    // Without a session (a note dialog's capture) there is no view to open.
    await o.page.evaluate(() => MW.close());
    await o.page.keyboard.press('/');
    assert.equal(await viewOpen(o), false);
    assert.deepEqual(o.errors, []);
  } finally {
    await o.close();
  }
});
