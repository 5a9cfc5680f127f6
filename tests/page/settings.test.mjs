import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openOverlay, drag, SHOT1 } from './harness.mjs';

// The native side starts the hidden page afresh to give back its memory, passing what
// MW.settings() gave as window.__MW_KEPT; the user must find the tools as they left them.

const settingsOf = (o) => o.page.evaluate(() => MW.settings());

// The colour of the ink at a CSS pixel, as #rrggbb.
const inkColor = (page, [x, y]) => page.evaluate(([px, py]) => {
  const c = document.getElementById('ink');
  const s = c.width / window.innerWidth;
  const [r, g, b] = c.getContext('2d').getImageData(Math.floor(px * s), Math.floor(py * s), 1, 1).data;
  return '#' + [r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('');
}, [x, y]);

test('Settings_ComeBackInAFreshPage', async () => {
  const first = await openOverlay();
  let kept;
  try {
    await first.page.evaluate((s) => MW.show(s), SHOT1);
    for (const key of ['r', '5', ']', ']', 'f']) await first.page.keyboard.press(key);
    await first.page.evaluate(() => MW.close());
    kept = await settingsOf(first);
    assert.deepEqual(kept, { tool: 'rect', color: '#0a84ff', width: 6, fill: true });
  } finally { await first.close(); }

  const o = await openOverlay({ kept: JSON.stringify(kept) });
  try {
    assert.deepEqual(await settingsOf(o), kept);
    await o.page.evaluate((s) => MW.show(s), SHOT1);
    assert.equal(await o.page.evaluate(() => document.querySelector('#toolbar [data-tool="rect"]').classList.contains('active')), true);
    await drag(o.page, [200, 200], [300, 300]);
    assert.equal(await inkColor(o.page, [250, 250]), '#0a84ff', 'a filled rectangle in the kept colour');
    assert.deepEqual(o.errors, []);
  } finally { await o.close(); }
});

test('Settings_AnythingOddIsIgnoredAndThePageStillStarts', async (t) => {
  const defaults = { tool: 'pen', color: '#ff3b30', width: 4, fill: false };
  const cases = [
    ['not an object', '42', defaults],
    ['null', 'null', defaults],
    ['unknown tool, colour not a colour', '{"tool":"nuke","color":"red; background:url(x)","width":"wide","fill":"yes"}', defaults],
    ['width far too large', '{"width":1e308}', { ...defaults, width: 32 }],
    ['width not a number', '{"width":{"valueOf":1}}', defaults],
    ['a tool and nothing else', '{"tool":"arrow"}', { ...defaults, tool: 'arrow' }],
  ];
  for (const [what, text, expected] of cases) {
    await t.test(what, async () => {
      const o = await openOverlay({ kept: text });
      try {
        assert.equal((await o.ofType('ready')).length, 1);
        assert.deepEqual(await settingsOf(o), expected);
        assert.deepEqual(o.errors, []);
      } finally { await o.close(); }
    });
  }
});
