// Speed of the overlay page in headless Chromium on a 1920×1080 screen at scale 2 (a 3840×2160
// still): prints each figure beside its target. Not a test: run it with
//   node tests/page/bench/page-speed.mjs
import { openOverlay, SHOT2 } from '../harness.mjs';

const RUNS = 10;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const o = await openOverlay({ width: 1920, height: 1080, dpr: 2 });
try {
  const figures = await o.page.evaluate(async ([shot, runs]) => {
    const mid = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const time = (f) => { const t = performance.now(); f(); return performance.now() - t; };
    // 300 pen strokes of 40 points across the screen, as after a long session.
    const strokes = Array.from({ length: 300 }, (_, i) => ({
      tool: 'pen', color: '#ff3b30', width: 4,
      points: Array.from({ length: 40 }, (_, j) => [100 + j * 40, 50 + (i * 3) % 1000 + Math.sin(j) * 10]),
    }));
    const live = document.getElementById('live');
    const pointer = (type, x, y) => live.dispatchEvent(new PointerEvent(type, { clientX: x, clientY: y, button: 0, buttons: 1, pointerId: 1, bubbles: true }));
    const out = { show: [], move: [], exportDrawing: [], crop: [], close: [] };
    for (let r = 0; r < runs; r++) {
      out.show.push(time(() => { MW.show(shot); document.getElementById('ink').getContext('2d').getImageData(0, 0, 1, 1); }));
      for (const s of strokes.slice(0, 299)) {
        pointer('pointerdown', s.points[0][0], s.points[0][1]);
        for (const p of s.points.slice(1)) pointer('pointermove', p[0], p[1]);
        pointer('pointerup', 0, 0);
      }
      pointer('pointerdown', 500, 500);
      const moves = [];
      const flush = () => live.getContext('2d').getImageData(0, 0, 1, 1);
      for (let i = 0; i < 40; i++) moves.push(time(() => { pointer('pointermove', 500 + i * 5, 500 + i); flush(); }));
      pointer('pointerup', 700, 540);
      out.move.push(mid(moves));
      const t0 = performance.now();
      const url = await MW.openNote('drawing', { folders: [], tags: [] }, {}, shot);
      out.exportDrawing.push(performance.now() - t0);
      out.exportBytes = url.length;
      out.crop.push(time(() => MW.annotationCrop(shot, 3840, 2160, 2)));
      const t1 = performance.now();
      await MW.close();
      out.close.push(performance.now() - t1);
    }
    return out;
  }, [SHOT2, RUNS]);

  const rows = [
    ['MW.show', figures.show, 10],
    ['pointer move paint, 300 strokes on screen', figures.move, 8],
    ['drawing export 3840x2160 to a data URL', figures.exportDrawing, null],
    ['annotationCrop of the whole ink at scale 2', figures.crop, null],
    ['MW.close with ink (history and preview)', figures.close, 100],
  ];
  for (const [name, xs, target] of rows) {
    const m = median(xs).toFixed(2);
    const max = Math.max(...xs).toFixed(2);
    console.log(`${name}: median ${m} ms, max ${max} ms${target ? `, target median under ${target} ms: ${median(xs) < target ? 'met' : 'NOT met'}` : ' (printed)'}`);
  }
  console.log(`drawing export size: ${(figures.exportBytes / 1024).toFixed(0)} KiB of data URL`);
} finally {
  await o.close();
}
