import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openOverlay, drag, SHOT1 } from './harness.mjs';

test('Ready_PostedOnceWithMWUsable', async () => {
  const o = await openOverlay();
  try {
    const ready = await o.ofType('ready');
    assert.equal(ready.length, 1);
    assert.equal(ready[0].mwAtReady, true, 'MW with its four functions exists when "ready" is posted');
    assert.deepEqual(o.errors, []);
  } finally { await o.close(); }
});

test('Page_LoadsOnlyItsOwnFiles', async () => {
  const o = await openOverlay();
  try {
    await o.page.evaluate((shot) => MW.show(shot), SHOT1);
    await drag(o.page, [100, 100], [200, 150]);
    const foreign = o.requests.filter((u) => !u.startsWith('file://') && !u.startsWith('data:'));
    assert.deepEqual(foreign, []);
    const csp = await o.page.$eval('meta[http-equiv="Content-Security-Policy"]', (m) => m.content);
    assert.match(csp, /default-src 'none'/);
    assert.match(csp, /script-src 'self'/);
  } finally { await o.close(); }
});

test('Page_BackgroundTransparent', async () => {
  const o = await openOverlay();
  try {
    const colors = await o.page.evaluate(() => [document.documentElement, document.body].map((e) => getComputedStyle(e).backgroundColor));
    assert.deepEqual(colors, ['rgba(0, 0, 0, 0)', 'rgba(0, 0, 0, 0)']);
  } finally { await o.close(); }
});

test('Escape_PostsExitInSessionAndWithout', async () => {
  const o = await openOverlay();
  try {
    await o.page.keyboard.press('Escape');
    await o.page.evaluate((shot) => MW.show(shot), SHOT1);
    await o.page.keyboard.press('Escape');
    assert.deepEqual(await o.ofType('exit'), [{ type: 'exit' }, { type: 'exit' }]);
  } finally { await o.close(); }
});

test('Editing_FollowsTextFieldFocus', async () => {
  const o = await openOverlay();
  try {
    await o.page.evaluate((shot) => MW.show(shot), SHOT1);
    await o.page.keyboard.press('t');
    await o.page.mouse.click(300, 300);
    assert.deepEqual(await o.ofType('editing'), [{ type: 'editing', value: true }]);
    await o.page.keyboard.type('hi');
    await o.page.keyboard.press('Control+Enter');
    assert.deepEqual(await o.ofType('editing'), [{ type: 'editing', value: true }, { type: 'editing', value: false }]);
    // Escape in the text field ends the text; it does not close the overlay.
    await o.page.mouse.click(500, 300);
    await o.page.keyboard.press('Escape');
    assert.deepEqual(await o.ofType('exit'), []);
    assert.equal((await o.ofType('editing')).at(-1).value, false);
  } finally { await o.close(); }
});

test('Close_ResolvesAndHidesTools', async () => {
  const o = await openOverlay();
  try {
    await o.page.evaluate((shot) => MW.show(shot), SHOT1);
    assert.equal(await o.page.isVisible('#toolbar'), true);
    const result = await o.page.evaluate(() => Promise.race([
      MW.close().then(() => 'resolved'),
      new Promise((r) => setTimeout(() => r('timed out'), 200)),
    ]));
    assert.equal(result, 'resolved');
    assert.equal(await o.page.isVisible('#toolbar'), false);
  } finally { await o.close(); }
});
