'use strict';
// The overlay page: drawing sessions over the frozen screen, the history of earlier sessions,
// and the window.MW object through which the native side drives the page. The page paints ink
// only; the frozen picture is drawn by the native side behind this transparent page.
(function () {
  const Ink = window.GDInk;
  const Note = window.GDNote;
  const Library = window.GDLibrary;
  const $ = (id) => document.getElementById(id);

  const COLORS = ['#ff3b30', '#ff9500', '#ffcc00', '#34c759', '#0a84ff', '#1c1c1e', '#ffffff'];
  const COLOR_NAMES = ['red', 'orange', 'yellow', 'green', 'blue', 'black', 'white'];
  const WIDTHS = [2, 4, 8];
  const WIDTH_NAMES = ['Thin', 'Medium', 'Thick'];
  const WIDTH_KEYS = ['8', '9', '0'];
  const MIN_WIDTH = 1;
  const MAX_WIDTH = 32;
  const MAX_HISTORY = 20;
  const MAX_UNDO = 200;
  const CROP_MARGIN = 8;  // CSS pixels of still around the ink of a copy
  const PREVIEW_WIDTH = 192;
  const STILL_NAME = /^[0-9A-F-]{36}@([1-9])x$/;

  const hexOf = (rgb) => `#${rgb.map((v) => Math.round(v * 255).toString(16).padStart(2, '0')).join('')}`;
  function hsl(h, s, l) {
    const a = s * Math.min(l, 1 - l);
    const f = (n) => {
      const k = (n + h / 30) % 12;
      return l - a * Math.max(-1, Math.min(k - 3, 9 - k, 1));
    };
    return hexOf([f(0), f(8), f(4)]);
  }
  // Any colour: twelve hues in five shades, light to dark, and a row of greys.
  const PALETTE = [
    ...[0.85, 0.7, 0.55, 0.4, 0.25].flatMap((l) => Array.from({ length: 12 }, (_, i) => hsl(i * 30, 0.9, l))),
    ...Array.from({ length: 12 }, (_, i) => hexOf(Array(3).fill(1 - i / 11))),
  ];

  function post(body) {
    try {
      window.webkit.messageHandlers.bridge.postMessage(body);
    } catch (e) {
      console.warn('Glimmerdock: no native bridge for', body.type);
    }
  }

  // The native side holds mouse input back while keys typed before it are still on their way
  // here (the engine sends them one by one, a press at once): it hears of every key arriving.
  const keysSeen = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.keys;
  if (keysSeen) for (const type of ['keydown', 'keyup']) window.addEventListener(type, () => keysSeen.postMessage(0), true);

  const inkCanvas = $('ink');
  const liveCanvas = $('live');
  const inkCtx = inkCanvas.getContext('2d');
  const liveCtx = liveCanvas.getContext('2d');
  const toolbar = $('toolbar');
  const banner = $('board-banner');
  const historyPanel = $('history-panel');
  const helpSheet = $('help-sheet');
  const colorPanel = $('color-panel');
  const hexField = $('custom-color');

  // A drawing is its strokes plus its own undo and redo stacks of earlier stroke lists.
  const newDrawing = (strokes) => ({ strokes: strokes || [], undo: [], redo: [] });

  const state = {
    session: null,   // {shot, time, drawing} from MW.show to MW.close
    viewing: null,   // the history entry shown on the board, with its own drawing
    tool: 'pen',
    color: COLORS[0],
    width: WIDTHS[1],
    background: true,
    history: [],     // newest first: {shot, time, strokes, preview}
    current: null,   // the stroke being drawn
    text: null,      // {field, x, y, size, color} while a text is being typed
    fill: false,     // rectangles and ellipses are drawn filled
    selected: null,  // the shape chosen with the select tool
    move: null,      // {stroke, from, to} while it is dragged
  };

  const activeDrawing = () => (state.viewing ? state.viewing.drawing : state.session ? state.session.drawing : null);
  const scale = () => window.devicePixelRatio || 1;
  const isTextField = (el) => !!el && (el.tagName === 'TEXTAREA' || (el.tagName === 'INPUT' && el.type === 'text'));

  // ---- painting -------------------------------------------------------------------------

  function fitCanvases() {
    const s = scale();
    for (const c of [inkCanvas, liveCanvas]) {
      c.width = Math.round(window.innerWidth * s);
      c.height = Math.round(window.innerHeight * s);
    }
    repaint();
  }

  // Paints the committed ink, and the stroke in progress on the layer above it.
  function repaint() {
    const d = activeDrawing();
    const current = state.current;
    Ink.render(inkCtx, d ? d.strokes : [], scale());
    Ink.render(liveCtx, current && current.tool !== 'eraser' ? [current] : [], scale());
  }

  // While a stroke is drawn only its own layer is painted again, however much ink there is.
  // The eraser works on the ink itself, one short piece of its path at a time.
  function paintProgress() {
    const c = state.current;
    if (c.tool !== 'eraser') {
      Ink.render(liveCtx, [c], scale());
      return;
    }
    inkCtx.save();
    inkCtx.setTransform(scale(), 0, 0, scale(), 0, 0);
    Ink.paint(inkCtx, { ...c, points: c.points.slice(-3) });
    inkCtx.restore();
  }

  // The whole drawing on a transparent canvas of the window's size at `s` pixels per CSS pixel.
  function renderAt(strokes, s, width, height, minPixel) {
    const canvas = Ink.createCanvas(width, height);
    Ink.render(canvas.getContext('2d'), strokes, s, minPixel);
    return canvas;
  }

  // Every stroke but the eraser's leaves ink, so only a drawing with erasing needs its
  // pixels looked at.
  function hasInk(strokes) {
    if (!strokes.some((s) => s.tool !== 'eraser')) return false;
    if (!strokes.some((s) => s.tool === 'eraser')) return true;
    const c = renderAt(strokes, 1, Math.max(1, window.innerWidth), Math.max(1, window.innerHeight));
    return Ink.alphaBounds(c.getContext('2d')) !== null;
  }

  function previewOf(strokes) {
    const w = Math.max(1, window.innerWidth);
    const h = Math.max(1, window.innerHeight);
    const s = PREVIEW_WIDTH / w;
    return renderAt(strokes, s, PREVIEW_WIDTH, Math.max(1, Math.round(h * s)), 1).toDataURL('image/png');
  }

  function scaleOfShot(shot) {
    const m = typeof shot === 'string' ? STILL_NAME.exec(shot) : null;
    return m ? Number(m[1]) : scale();
  }

  // ---- editing the drawing --------------------------------------------------------------

  function replaceStrokes(strokes) {
    const d = activeDrawing();
    if (!d) return;
    const before = d.strokes;
    d.undo.push(before);
    if (d.undo.length > MAX_UNDO) d.undo.shift();
    d.strokes = strokes;
    d.redo = [];
    const added = strokes.length === before.length + 1 && strokes[before.length];
    if (added && added.tool !== 'eraser' && strokes.slice(0, -1).every((s, i) => s === before[i])) {
      // Painting a long drawing again for each new stroke would slow drawing down as it grows.
      Ink.render(liveCtx, [], scale());
      inkCtx.save();
      inkCtx.setTransform(scale(), 0, 0, scale(), 0, 0);
      Ink.paint(inkCtx, added);
      inkCtx.restore();
    } else {
      repaint();
    }
  }

  function undo() {
    const d = activeDrawing();
    if (!d || d.undo.length === 0) return;
    d.redo.push(d.strokes);
    d.strokes = d.undo.pop();
    repaint();
  }

  function redo() {
    const d = activeDrawing();
    if (!d || d.redo.length === 0) return;
    d.undo.push(d.strokes);
    d.strokes = d.redo.pop();
    repaint();
  }

  function clearDrawing() {
    const d = activeDrawing();
    if (d && d.strokes.length > 0) replaceStrokes([]);
  }

  function strokeWidth(tool) {
    if (tool === 'highlighter') return state.width * 4 + 8;
    if (tool === 'eraser') return state.width * 4 + 12;
    return state.width;
  }

  const canDraw = () => !!state.session && !Note.isOpen() && !Library.isOpen();
  const pointOf = (e) => [Math.round(e.clientX * 10) / 10, Math.round(e.clientY * 10) / 10];

  liveCanvas.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || !canDraw()) return;
    closeHistoryPanel();
    closeHelp();
    closeColorPanel();
    if (state.text) {
      // A click beside the text being typed finishes it, as in most drawing programs.
      finishText();
      return;
    }
    const p = pointOf(e);
    if (state.tool === 'text') {
      e.preventDefault();
      startText(p);
      return;
    }
    if (state.tool === 'marker') return placeMarker(p);
    if (state.tool === 'picker') return pickColor(p);
    if (state.tool === 'select') return startMove(e, p);
    state.current = { tool: state.tool, color: state.color, width: strokeWidth(state.tool), points: [p] };
    if (state.fill && (state.tool === 'rect' || state.tool === 'ellipse')) state.current.fill = true;
    liveCanvas.setPointerCapture(e.pointerId);
    paintProgress();
  });

  liveCanvas.addEventListener('pointermove', (e) => {
    if (state.move) return moveTo(pointOf(e));
    const c = state.current;
    if (!c) return;
    const events = e.getCoalescedEvents ? e.getCoalescedEvents() : [];
    for (const ev of events.length ? events : [e]) {
      const p = pointOf(ev);
      if (Ink.FREEHAND.includes(c.tool)) {
        const last = c.points[c.points.length - 1];
        if (Math.hypot(p[0] - last[0], p[1] - last[1]) >= 0.75) c.points.push(p);
      } else {
        c.points[1] = p;
      }
    }
    paintProgress();
  });

  // ---- choosing and moving a shape ------------------------------------------------------

  const SELECT_SLACK = 6;

  // The CSS-pixel box a stroke covers: [x0, y0, x1, y1].
  function boundsOf(st) {
    if (st.tool === 'text') {
      liveCtx.save();
      liveCtx.font = Ink.fontFor(st.size);
      const lines = st.text.split('\n');
      const w = lines.reduce((m, l) => Math.max(m, liveCtx.measureText(l).width), 0);
      liveCtx.restore();
      return [st.x, st.y, st.x + w, st.y + lines.length * st.size * Ink.TEXT_LINE_HEIGHT];
    }
    if (st.tool === 'marker') return [st.x - st.size / 2, st.y - st.size / 2, st.x + st.size / 2, st.y + st.size / 2];
    const xs = st.points.map((q) => q[0]);
    const ys = st.points.map((q) => q[1]);
    const pad = (st.width || 0) / 2;
    return [Math.min(...xs) - pad, Math.min(...ys) - pad, Math.max(...xs) + pad, Math.max(...ys) + pad];
  }

  // The topmost shape under the point; erasing is not a shape of its own.
  function shapeAt([x, y]) {
    const strokes = activeDrawing().strokes;
    for (let i = strokes.length - 1; i >= 0; i--) {
      if (strokes[i].tool === 'eraser') continue;
      const [x0, y0, x1, y1] = boundsOf(strokes[i]);
      if (x >= x0 - SELECT_SLACK && x <= x1 + SELECT_SLACK && y >= y0 - SELECT_SLACK && y <= y1 + SELECT_SLACK) return strokes[i];
    }
    return null;
  }

  function moved(st, dx, dy) {
    const out = { ...st };
    if ('x' in st) { out.x = st.x + dx; out.y = st.y + dy; }
    if (st.points) out.points = st.points.map(([x, y]) => [x + dx, y + dy]);
    // A pixelated area takes the colours of where it now lies.
    if (st.tool === 'pixelate') delete out.colors;
    return out;
  }

  function paintSelection() {
    Ink.render(liveCtx, [], scale());
    const st = state.selected;
    if (!st || !activeDrawing() || !activeDrawing().strokes.includes(st)) return;
    const [x0, y0, x1, y1] = boundsOf(st);
    liveCtx.save();
    liveCtx.setTransform(scale(), 0, 0, scale(), 0, 0);
    liveCtx.setLineDash([5, 4]);
    liveCtx.lineWidth = 1;
    liveCtx.strokeStyle = '#0a84ff';
    liveCtx.strokeRect(x0 - 3, y0 - 3, x1 - x0 + 6, y1 - y0 + 6);
    liveCtx.restore();
  }

  function startMove(e, p) {
    const st = shapeAt(p);
    state.selected = st;
    state.move = st ? { stroke: st, from: p, to: p } : null;
    if (st) liveCanvas.setPointerCapture(e.pointerId);
    paintSelection();
  }

  function moveTo(p) {
    const m = state.move;
    m.to = p;
    const d = activeDrawing();
    const preview = d.strokes.map((st) => (st === m.stroke ? moved(st, p[0] - m.from[0], p[1] - m.from[1]) : st));
    Ink.render(inkCtx, preview, scale());
  }

  function endMove() {
    const m = state.move;
    state.move = null;
    const dx = m.to[0] - m.from[0], dy = m.to[1] - m.from[1];
    const d = activeDrawing();
    if (Math.hypot(dx, dy) < 1 || !d.strokes.includes(m.stroke)) return repaint();
    const next = moved(m.stroke, dx, dy);
    if (next.tool === 'pixelate') fillPixelate(next);
    replaceStrokes(d.strokes.map((st) => (st === m.stroke ? next : st)));
    state.selected = next;
    paintSelection();
  }

  function deleteSelected() {
    const d = activeDrawing();
    if (!d || !state.selected || !d.strokes.includes(state.selected)) return;
    replaceStrokes(d.strokes.filter((st) => st !== state.selected));
    state.selected = null;
    paintSelection();
  }

  function endStroke() {
    if (state.move) return endMove();
    const c = state.current;
    if (!c) return;
    state.current = null;
    const shape = !Ink.FREEHAND.includes(c.tool);
    const empty = shape && (c.points.length < 2 || Math.hypot(c.points[1][0] - c.points[0][0], c.points[1][1] - c.points[0][1]) < 1);
    if (empty) return repaint();
    if (c.tool === 'pixelate') {
      delete c.color;
      delete c.width;
      fillPixelate(c);
    }
    replaceStrokes(activeDrawing().strokes.concat([c]));
  }

  // ---- the still under the drawing --------------------------------------------------------

  // Where the page reads the still of a name; the native side serves only the one on show.
  window.GDStill = { urlFor: (shot) => `glimmerdock-still:///${encodeURIComponent(shot)}` };

  // The still under the drawing when the frozen picture is on show: {shot, ready} where
  // ready resolves to a 2D context holding its pixels, or null when it cannot be read.
  let still = null;

  function stillUnder() {
    const shot = state.viewing ? state.viewing.shot : state.session ? state.session.shot : '';
    if (!state.background || !shot) return null;
    if (still && still.shot === shot) return still;
    const entry = { shot, ctx: null };
    entry.ready = new Promise((resolve) => {
      const img = new Image();
      img.crossOrigin = 'anonymous';
      img.onload = () => {
        try {
          const c = Ink.createCanvas(img.naturalWidth, img.naturalHeight);
          const ctx = c.getContext('2d', { willReadFrequently: true });
          ctx.drawImage(img, 0, 0);
          ctx.getImageData(0, 0, 1, 1);  // throws now, not later, if the pixels are not ours to read
          entry.ctx = ctx;
          resolve(ctx);
        } catch (e) {
          resolve(null);
        }
      };
      img.onerror = () => resolve(null);
      img.src = GDStill.urlFor(shot);
    });
    // A still that could not be read is asked for again next time.
    entry.ready.then((ctx) => { if (!ctx && still === entry) still = null; });
    still = entry;
    return entry;
  }

  const stillScale = (ctx) => ctx.canvas.width / Math.max(1, window.innerWidth);

  // The area is covered at once; its cells take the still's colours as soon as the still
  // has been read (the cover alone hides it if the still cannot be had).
  function fillPixelate(stroke) {
    const s = stillUnder();
    if (!s) return;
    const apply = (ctx) => {
      if (!ctx) return;
      const { cell, colors } = Ink.pixelateColors(ctx, stroke.points, stroke.cell, stillScale(ctx));
      stroke.cell = cell;
      stroke.colors = colors;
    };
    if (s.ctx) return apply(s.ctx);
    s.ready.then((ctx) => {
      apply(ctx);
      if (ctx) repaint();
    });
  }

  function pickColor([x, y]) {
    const s = stillUnder();
    if (!s) return;
    s.ready.then((ctx) => {
      if (!ctx) return;
      const k = stillScale(ctx);
      const d = ctx.getImageData(Math.min(ctx.canvas.width - 1, Math.floor(x * k)), Math.min(ctx.canvas.height - 1, Math.floor(y * k)), 1, 1).data;
      setColor(`#${[d[0], d[1], d[2]].map((v) => v.toString(16).padStart(2, '0')).join('')}`);
    });
  }

  // Markers count up from the highest number in the drawing, so an undone marker's number
  // comes back with the next one.
  function placeMarker([x, y]) {
    const d = activeDrawing();
    const top = d.strokes.reduce((n, s) => (s.tool === 'marker' ? Math.max(n, s.n) : n), 0);
    const n = Math.min(Ink.MAX_MARKER, top + 1);
    replaceStrokes(d.strokes.concat([{ tool: 'marker', color: state.color, size: 16 + state.width * 3, x, y, n }]));
  }
  liveCanvas.addEventListener('pointerup', endStroke);
  liveCanvas.addEventListener('pointercancel', endStroke);
  liveCanvas.addEventListener('lostpointercapture', endStroke);

  // ---- text -----------------------------------------------------------------------------

  // 18, 24 and 36 px for the three preset widths, and in step for the widths between.
  const textSize = () => 12 + state.width * 3;

  function startText([x, y]) {
    const size = textSize();
    const lineHeight = size * Ink.TEXT_LINE_HEIGHT;
    const field = document.createElement('textarea');
    field.className = 'text-entry';
    field.rows = 1;
    field.spellcheck = false;
    // The saved history is read back with longer texts cut short, which would lose the rest.
    field.maxLength = Ink.MAX_TEXT;
    field.style.font = Ink.fontFor(size);
    field.style.lineHeight = `${lineHeight}px`;
    field.style.color = state.color;
    const top = y - lineHeight / 2;
    field.style.left = `${x}px`;
    field.style.top = `${top}px`;
    state.text = { field, x, y: top, size, color: state.color };
    const fit = () => {
      const m = liveCtx;
      m.save();
      m.font = Ink.fontFor(size);
      const lines = field.value.split('\n');
      // A spread of a pasted text's many lines would overflow the call stack.
      const widest = lines.reduce((w, l) => Math.max(w, m.measureText(l).width), 0);
      m.restore();
      field.style.width = `${Math.ceil(widest + size)}px`;
      field.style.height = `${Math.ceil(lines.length * lineHeight)}px`;
    };
    field.addEventListener('input', fit);
    // Every key typed here is text, Enter a new line: a box that ended on Enter would hand the
    // next words to the tool keys ("check" would clear the drawing). Escape and Ctrl-Enter end
    // the box and keep what was typed.
    field.addEventListener('keydown', (e) => {
      e.stopPropagation();
      if (e.isComposing) return;
      if (e.key === 'Escape' || (e.key === 'Enter' && (e.ctrlKey || e.metaKey))) {
        e.preventDefault();
        finishText();
      }
    });
    field.addEventListener('keyup', (e) => e.stopPropagation());
    field.addEventListener('blur', () => finishText());
    document.body.append(field);
    fit();
    field.focus();
  }

  function finishText() {
    const t = state.text;
    if (!t) return;
    state.text = null;
    const text = t.field.value.replace(/\s+$/, '');
    if (document.activeElement === t.field) t.field.blur();
    t.field.remove();
    if (text.trim() !== '' && activeDrawing()) {
      replaceStrokes(activeDrawing().strokes.concat([{ tool: 'text', color: t.color, size: t.size, x: t.x, y: t.y, text }]));
    }
  }

  // ---- toolbar --------------------------------------------------------------------------

  // The key hint of a toolbar button, from the same table that handles the keys.
  function hintFor(match) {
    const k = KEYS.find(match);
    return k ? k.hint || k.label : '';
  }

  function addHint(button, text) {
    if (!text) return;
    const kbd = document.createElement('kbd');
    kbd.textContent = text;
    button.append(kbd);
    button.title = `${button.title} (${text})`;
  }

  function buildToolbar() {
    for (const b of toolbar.querySelectorAll('button[data-tool], button[data-action]')) {
      addHint(b, hintFor((k) => (b.dataset.tool ? k.tool === b.dataset.tool : k.action === b.dataset.action)));
    }
    const colors = $('colors');
    COLORS.forEach((color, i) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'swatch';
      b.dataset.color = color;
      b.title = `Colour ${i + 1}, ${COLOR_NAMES[i]}`;
      b.style.setProperty('--swatch', color);
      addHint(b, String(i + 1));
      colors.append(b);
    });
    const widths = $('widths');
    WIDTHS.forEach((w, i) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'width';
      b.dataset.width = String(w);
      b.title = `${WIDTH_NAMES[i]} stroke, ${w} px`;
      const dot = document.createElement('span');
      dot.className = 'dot';
      dot.style.setProperty('--size', `${w + 2}px`);
      b.append(dot);
      addHint(b, WIDTH_KEYS[i]);
      widths.append(b);
    });
    buildColorPanel();
    const readout = document.createElement('span');
    readout.id = 'width-readout';
    readout.title = 'Stroke width: [ and ] or the scroll wheel change it';
    widths.append(readout);
    // Buttons never take the focus, by click or by Tab: keys must keep going to the drawing,
    // and a focused button would take Space and Enter for a click.
    for (const b of toolbar.querySelectorAll('button')) b.tabIndex = -1;
    toolbar.addEventListener('mousedown', (e) => e.preventDefault());
    toolbar.addEventListener('click', (e) => {
      const b = e.target.closest('button');
      if (!b) return;
      if (b.dataset.tool) setTool(b.dataset.tool);
      else if (b.dataset.color) setColor(b.dataset.color);
      else if (b.dataset.width) setWidth(Number(b.dataset.width));
      else runAction(b.dataset.action);
    });
  }

  function markToolbar() {
    for (const b of toolbar.querySelectorAll('button')) {
      let on = null;
      if (b.dataset.tool) on = b.dataset.tool === state.tool;
      else if (b.dataset.color) on = b.dataset.color === state.color;
      else if (b.dataset.action === 'custom-color') on = !COLORS.includes(state.color) || !colorPanel.hidden;
      else if (b.dataset.width) on = Number(b.dataset.width) === state.width;
      else if (b.dataset.action === 'background') on = state.background;
      else if (b.dataset.action === 'history') on = !historyPanel.hidden;
      else if (b.dataset.action === 'help') on = !helpSheet.hidden;
      else if (b.dataset.action === 'library') on = Library.isOpen();
      else if (b.dataset.action === 'fill') on = state.fill;
      if (on === null) continue;
      b.classList.toggle('active', on);
      b.setAttribute('aria-pressed', String(on));
    }
    $('width-readout').textContent = `${state.width} px`;
    toolbar.style.setProperty('--custom', state.color);
    colorPanel.style.setProperty('--custom', state.color);
    for (const b of colorPanel.querySelectorAll('button')) b.classList.toggle('active', b.dataset.pick === state.color);
    document.body.dataset.tool = state.tool;
  }

  function setTool(tool) {
    if (!Ink.TOOLS.includes(tool) && tool !== 'picker' && tool !== 'select') return;
    finishText();
    state.tool = tool;
    if (tool !== 'select' && state.selected) {
      state.selected = null;
      paintSelection();
    }
    // Reading the still takes a moment: start as the tool is chosen, not at the first stroke.
    if (tool === 'pixelate' || tool === 'picker') stillUnder();
    markToolbar();
  }
  function setColor(color) {
    if (typeof color !== 'string' || !Ink.COLOR_RE.test(color)) return;
    state.color = color.toLowerCase();
    // The hex field keeps what is being typed into it ("7A00C3" is not rewritten under the caret).
    if (document.activeElement !== hexField) hexField.value = state.color;
    markToolbar();
  }

  function buildColorPanel() {
    const grid = $('color-grid');
    grid.replaceChildren(...PALETTE.map((color) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.tabIndex = -1;
      b.dataset.pick = color;
      b.title = color;
      b.style.setProperty('--swatch', color);
      return b;
    }));
    // A click on a swatch leaves the keyboard where it was, as the toolbar's do.
    colorPanel.addEventListener('mousedown', (e) => { if (e.target !== hexField) e.preventDefault(); });
    grid.addEventListener('click', (e) => {
      const b = e.target.closest('button');
      if (!b) return;
      setColor(b.dataset.pick);
      closeColorPanel();
    });
    const typed = () => {
      const v = hexField.value.trim();
      return v.startsWith('#') ? v : `#${v}`;
    };
    hexField.addEventListener('input', () => { if (Ink.COLOR_RE.test(typed())) setColor(typed()); });
    hexField.addEventListener('keydown', (e) => {
      if (e.isComposing) return;
      if (e.key === 'Enter') {
        e.preventDefault();
        if (Ink.COLOR_RE.test(typed())) setColor(typed());
        closeColorPanel();
      } else if (e.key === 'Escape') {
        e.preventDefault();
        closeColorPanel();
      }
    });
  }

  function openColorPanel() {
    closeHelp();
    closeHistoryPanel();
    colorPanel.hidden = false;
    // Under its button, kept on the screen.
    const r = toolbar.querySelector('button[data-action="custom-color"]').getBoundingClientRect();
    const w = colorPanel.offsetWidth;
    colorPanel.style.left = `${Math.round(Math.max(8, Math.min(window.innerWidth - w - 8, r.left + r.width / 2 - w / 2)))}px`;
    hexField.value = state.color;
    hexField.focus();
    hexField.select();
    markToolbar();
  }

  function closeColorPanel() {
    if (colorPanel.hidden) return;
    colorPanel.hidden = true;
    if (document.activeElement === hexField) hexField.blur();
    hexField.value = state.color;
    markToolbar();
  }
  function toggleFill() { state.fill = !state.fill; markToolbar(); }
  function setWidth(width) {
    if (!Number.isFinite(width)) return;
    state.width = Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, Math.round(width)));
    markToolbar();
  }
  // One step of [ or ], or of the wheel: finer steps for fine strokes.
  const widthStep = (dir) => setWidth(state.width + dir * (state.width + dir > 8 ? 2 : 1));

  function toggleBackground() {
    state.background = !state.background;
    post({ type: 'background' });
    markToolbar();
  }

  function runAction(action) {
    switch (action) {
      case 'undo': return undo();
      case 'redo': return redo();
      case 'clear': return clearDrawing();
      case 'background': return toggleBackground();
      case 'history': return historyPanel.hidden ? openHistoryPanel() : closeHistoryPanel();
      case 'help': return helpSheet.hidden ? openHelp() : closeHelp();
      case 'library': return Library.isOpen() ? Library.close() : openLibrary();
      case 'fill': return toggleFill();
      case 'custom-color': return colorPanel.hidden ? openColorPanel() : closeColorPanel();
    }
  }

  // The board's banner and list sit below the toolbar, which takes two rows on a small screen.
  function placeBelowToolbar() {
    if (toolbar.hidden) return;
    document.documentElement.style.setProperty('--below-toolbar', `${Math.ceil(toolbar.getBoundingClientRect().bottom) + 6}px`);
  }

  function showTools(on) {
    toolbar.hidden = !on;
    placeBelowToolbar();
    banner.hidden = !on || !state.viewing;
    if (!on) { closeHistoryPanel(); closeHelp(); closeColorPanel(); Library.close(); }
  }

  // ---- library view ---------------------------------------------------------------------

  function openLibrary() {
    if (!state.session) return;
    finishText();
    closeHistoryPanel();
    closeHelp();
    Library.open(post, markToolbar);
    markToolbar();
  }

  // ---- history --------------------------------------------------------------------------

  function readSavedHistory(saved) {
    if (!Array.isArray(saved)) return [];
    const entries = [];
    for (const item of saved) {
      if (!item || typeof item !== 'object') continue;
      const strokes = (Array.isArray(item.strokes) ? item.strokes : []).map(Ink.sanitizeStroke).filter(Boolean);
      if (strokes.length === 0) continue;
      entries.push({
        shot: typeof item.shot === 'string' ? item.shot : '',
        time: typeof item.time === 'number' && Number.isFinite(item.time) ? item.time : 0,
        strokes,
        preview: typeof item.preview === 'string' && item.preview.startsWith('data:image/png;base64,') ? item.preview : '',
      });
      if (entries.length === MAX_HISTORY) break;
    }
    return entries;
  }

  function postHistory() {
    const saved = state.history.map(({ shot, time, strokes, preview }) => ({ shot, time, strokes, preview }));
    const shots = [...new Set(state.history.map((e) => e.shot).filter((s) => s !== ''))];
    post({ type: 'history', json: JSON.stringify(saved), shots });
  }

  // Takes the board entry's edits into the history; true when the history changed.
  function keepBoardEdits() {
    const entry = state.viewing;
    if (!entry || entry.drawing.strokes === entry.strokes) return false;
    if (hasInk(entry.drawing.strokes)) {
      entry.strokes = entry.drawing.strokes;
      entry.preview = previewOf(entry.strokes);
    } else {
      state.history = state.history.filter((e) => e !== entry);
    }
    return true;
  }

  function formatTime(ms) {
    if (!ms) return 'Earlier';
    return new Date(ms).toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
  }

  function openHistoryPanel() {
    const list = $('history-list');
    list.replaceChildren(...state.history.map((entry) => {
      if (!entry.preview) entry.preview = previewOf(entry.strokes);
      const li = document.createElement('li');
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'session';
      if (entry === state.viewing) b.classList.add('active');
      const img = document.createElement('img');
      img.src = entry.preview;
      img.alt = '';
      const label = document.createElement('span');
      label.textContent = formatTime(entry.time);
      b.append(img, label);
      b.addEventListener('mousedown', (e) => e.preventDefault());
      b.addEventListener('click', () => chooseEntry(entry));
      const remove = document.createElement('button');
      remove.type = 'button';
      remove.className = 'session-delete';
      remove.textContent = '×';
      remove.title = `Delete the session of ${label.textContent}`;
      remove.addEventListener('mousedown', (e) => e.preventDefault());
      remove.addEventListener('click', () => deleteEntry(entry));
      li.append(b, remove);
      return li;
    }));
    $('history-empty').hidden = state.history.length > 0;
    closeHelp();
    closeColorPanel();
    historyPanel.hidden = false;
    markToolbar();
  }

  // The history without the entry is posted as any other change: its still, no longer named,
  // is deleted from disk with it.
  function deleteEntry(entry) {
    if (!state.history.includes(entry)) return;
    if (entry === state.viewing) {
      finishText();
      state.viewing = null;
      banner.hidden = true;
      post({ type: 'board' });
      repaint();
    }
    state.history = state.history.filter((e) => e !== entry);
    postHistory();
    openHistoryPanel();
  }

  function closeHistoryPanel() {
    if (historyPanel.hidden) return;
    historyPanel.hidden = true;
    markToolbar();
  }

  function chooseEntry(entry) {
    closeHistoryPanel();
    if (!state.session || entry === state.viewing) return;
    finishText();
    if (keepBoardEdits()) postHistory();
    state.viewing = entry;
    entry.drawing = newDrawing(entry.strokes);
    post(entry.shot ? { type: 'board', shot: entry.shot } : { type: 'board' });
    $('board-label').textContent = `Earlier session · ${formatTime(entry.time)}`;
    banner.hidden = false;
    repaint();
  }

  function backToSession() {
    if (!state.viewing) return;
    finishText();
    if (keepBoardEdits()) postHistory();
    state.viewing = null;
    banner.hidden = true;
    post({ type: 'board' });
    repaint();
  }
  $('board-back').addEventListener('mousedown', (e) => e.preventDefault());
  $('board-back').addEventListener('click', backToSession);

  // Ends the session on show: its ink joins the history; true when the history changed.
  function endSession() {
    finishText();
    state.current = null;
    let changed = keepBoardEdits();
    state.viewing = null;
    const s = state.session;
    state.session = null;
    still = null;
    if (s && hasInk(s.drawing.strokes)) {
      state.history.unshift({ shot: s.shot, time: s.time, strokes: s.drawing.strokes, preview: previewOf(s.drawing.strokes) });
      state.history.length = Math.min(state.history.length, MAX_HISTORY);
      changed = true;
    }
    return changed;
  }

  // ---- keys -----------------------------------------------------------------------------

  // Every key of the overlay, once: the key handler, the toolbar's hints and the help sheet
  // all read this table. `ids` are what keyId() makes of a key press; `always` keys work
  // without a session too; `repeat` keys act again while held.
  const KEYS = [
    { ids: ['p'], label: 'P', group: 'Tools', what: 'Pen', tool: 'pen', repeat: true },
    { ids: ['h'], label: 'H', group: 'Tools', what: 'Highlighter', tool: 'highlighter', repeat: true },
    { ids: ['l'], label: 'L', group: 'Tools', what: 'Line', tool: 'line', repeat: true },
    { ids: ['a'], label: 'A', group: 'Tools', what: 'Arrow', tool: 'arrow', repeat: true },
    { ids: ['r'], label: 'R', group: 'Tools', what: 'Rectangle', tool: 'rect', repeat: true },
    { ids: ['e'], label: 'E', group: 'Tools', what: 'Ellipse', tool: 'ellipse', repeat: true },
    { ids: ['t'], label: 'T', group: 'Tools', what: 'Text (Enter is a new line; Esc, Ctrl+Enter or a click elsewhere ends it)', tool: 'text', repeat: true },
    { ids: ['x'], label: 'X', group: 'Tools', what: 'Eraser', tool: 'eraser', repeat: true },
    { ids: ['k'], label: 'K', group: 'Tools', what: 'Pixelate: hides what is under the rectangle, in the saved and copied picture too', tool: 'pixelate', repeat: true },
    { ids: ['n'], label: 'N', group: 'Tools', what: 'Numbered marker: each click places the next number', tool: 'marker', repeat: true },
    { ids: ['i'], label: 'I', group: 'Colours', what: 'Pick a colour from the screen', tool: 'picker', repeat: true },
    { ids: ['v'], label: 'V', group: 'Tools', what: 'Choose a shape: drag it to move it, Backspace deletes it', tool: 'select', repeat: true },
    { ids: ['Backspace'], label: 'Backspace', group: 'Tools', what: 'Delete the chosen shape', run: deleteSelected, repeat: true },
    { ids: ['f'], label: 'F', group: 'Tools', what: 'Filled rectangles and ellipses, on or off', action: 'fill' },
    ...COLORS.map((color, i) => ({ ids: [String(i + 1)], label: String(i + 1), group: 'Colours', what: `Colour ${i + 1}, ${COLOR_NAMES[i]}`, run: () => setColor(color) })),
    { ids: ['#'], label: '#', group: 'Colours', what: 'Any colour: click one, or type its hex code and Enter', action: 'custom-color' },
    ...WIDTHS.map((w, i) => ({ ids: [WIDTH_KEYS[i]], label: WIDTH_KEYS[i], group: 'Stroke width', what: `${WIDTH_NAMES[i]} (${w} px)`, run: () => setWidth(w) })),
    { ids: ['['], label: '[', group: 'Stroke width', what: 'Thinner (or scroll down)', run: () => widthStep(-1), repeat: true },
    { ids: [']'], label: ']', group: 'Stroke width', what: 'Wider (or scroll up)', run: () => widthStep(1), repeat: true },
    { ids: ['Ctrl+z'], label: 'Ctrl+Z', group: 'Drawing', what: 'Undo', action: 'undo', repeat: true },
    { ids: ['Ctrl+Shift+z', 'Ctrl+y'], label: 'Ctrl+Shift+Z', also: 'Ctrl+Y', hint: 'Ctrl+Y', group: 'Drawing', what: 'Redo', action: 'redo', repeat: true },
    { ids: ['c', 'Delete'], label: 'C', also: 'Delete', group: 'Drawing', what: 'Clear the drawing (undoable)', action: 'clear' },
    { ids: ['b'], label: 'B', group: 'Drawing', what: 'Show or hide the frozen screen', action: 'background' },
    { ids: ['o'], label: 'O', group: 'Drawing', what: 'Earlier sessions', action: 'history' },
    { ids: ['/', 'Ctrl+f'], label: '/', also: 'Ctrl+F', hint: '/', group: 'Overlay', what: 'Search the library: your screenshots by a word of their note, tags, folder, name or text', action: 'library' },
    { ids: [], label: 'Ctrl+Shift+C', group: 'Drawing', what: 'Copy the drawing with the screen under it and close' },
    { ids: [], label: 'Alt+Shift+S', group: 'Drawing', what: 'Save the drawing with the screen under it into the library (the screenshot key)' },
    { ids: ['?'], label: '?', group: 'Overlay', what: 'This list of keys', action: 'help', always: true },
    { ids: ['Escape'], label: 'Esc', group: 'Overlay', what: 'Close this list, the earlier sessions or the colours; otherwise close the overlay', always: true, run: escape },
    { ids: [], label: 'Ctrl+Q', group: 'Overlay', what: 'Quit Glimmerdock' },
  ];
  const KEY_BY_ID = new Map(KEYS.flatMap((k) => k.ids.map((id) => [id, k])));

  function keyId(e) {
    const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
    if (e.ctrlKey || e.metaKey) return `Ctrl+${e.shiftKey ? 'Shift+' : ''}${key}`;
    return key;
  }

  function escape() {
    if (!helpSheet.hidden) closeHelp();
    else if (!historyPanel.hidden) closeHistoryPanel();
    else if (!colorPanel.hidden) closeColorPanel();
    else post({ type: 'exit' });
  }

  function runKey(k) {
    if (k.tool) setTool(k.tool);
    else if (k.action) runAction(k.action);
    else if (k.run) k.run();
  }

  document.addEventListener('keydown', (e) => {
    if (Note.isOpen() || isTextField(e.target) || e.isComposing) return;
    // The library view keeps the keys while it is open, wherever the focus went.
    if (Library.isOpen()) return void Library.onKey(e);
    const k = KEY_BY_ID.get(keyId(e));
    if (!k || (e.altKey && k.ids[0] !== 'Escape')) return;
    if (!state.session && !k.always) return;
    if (e.repeat && !k.repeat) return;
    e.preventDefault();
    runKey(k);
  });

  // The wheel steps the stroke width, as [ and ] do: a step for each notch of a mouse wheel
  // (40 CSS pixels or more in every engine), and for each stretch of a touchpad's scrolling,
  // which comes as many small deltas and would otherwise sweep the width from end to end.
  const WHEEL_STEP = 40;
  let wheelSum = 0;
  liveCanvas.addEventListener('wheel', (e) => {
    if (!canDraw() || e.deltaY === 0) return;
    e.preventDefault();
    const delta = e.deltaMode === WheelEvent.DOM_DELTA_PIXEL ? e.deltaY : Math.sign(e.deltaY) * WHEEL_STEP;
    if (Math.sign(delta) !== Math.sign(wheelSum)) wheelSum = 0;
    wheelSum += delta;
    if (Math.abs(wheelSum) < WHEEL_STEP) return;
    widthStep(wheelSum < 0 ? 1 : -1);
    wheelSum = 0;
  }, { passive: false });

  // ---- help sheet -----------------------------------------------------------------------

  function buildHelp() {
    const sections = [];
    const groups = [...new Set(KEYS.map((k) => k.group))];
    for (const group of groups) sections.push([group, KEYS.filter((k) => k.group === group)]);
    sections.push(['Library view', Library.KEYS]);
    sections.push(['Note dialog', Note.KEYS]);
    $('help-body').replaceChildren(...sections.map(([name, keys]) => {
      const section = document.createElement('section');
      const h = document.createElement('h3');
      h.textContent = name;
      const dl = document.createElement('dl');
      for (const k of keys) {
        const dt = document.createElement('dt');
        if (k.ids) dt.dataset.keys = k.ids.join(' ');
        for (const label of [k.label, k.also].filter(Boolean)) {
          const kbd = document.createElement('kbd');
          kbd.textContent = label;
          dt.append(kbd);
        }
        const dd = document.createElement('dd');
        dd.textContent = k.what;
        dl.append(dt, dd);
      }
      section.append(h, dl);
      return section;
    }));
  }

  function openHelp() {
    closeHistoryPanel();
    closeColorPanel();
    helpSheet.hidden = false;
    markToolbar();
  }

  function closeHelp() {
    if (helpSheet.hidden) return;
    helpSheet.hidden = true;
    markToolbar();
  }

  // Nothing in the page is handed out by dragging: an engine's drag of an image or of a
  // selection would take the pointer from the drawing.
  document.addEventListener('dragstart', (e) => e.preventDefault());

  // The native side routes editing keys to a text field only while it knows one has focus.
  document.addEventListener('focusin', (e) => { if (isTextField(e.target)) post({ type: 'editing', value: true }); });
  document.addEventListener('focusout', (e) => { if (isTextField(e.target)) post({ type: 'editing', value: false }); });

  // ---- after a save ---------------------------------------------------------------------

  // A drawing's overlay stays up after its save, so without a word here the user could not
  // tell a save that worked from one that did not. A failure stays up long enough to be read.
  const CONFIRM_MS = 2000;
  const FAILURE_MS = 6000;
  const FADE_MS = 400;
  const confirmBox = $('save-confirm');
  let confirmTimers = [];

  function hideConfirmation() {
    confirmTimers.forEach(clearTimeout);
    confirmTimers = [];
    confirmBox.hidden = true;
    confirmBox.classList.remove('fading');
  }

  // Names come from the file system and the user's typing: they are only ever text here.
  function showConfirmation(title, detail, failed) {
    hideConfirmation();
    $('save-confirm-title').textContent = title;
    $('save-confirm-detail').textContent = detail;
    $('save-confirm-detail').hidden = detail === '';
    confirmBox.classList.toggle('failed', failed);
    confirmBox.hidden = false;
    const shown = failed ? FAILURE_MS : CONFIRM_MS;
    confirmTimers = [
      setTimeout(() => confirmBox.classList.add('fading'), shown),
      setTimeout(hideConfirmation, shown + FADE_MS),
    ];
  }

  // ---- the native side's entry points ---------------------------------------------------

  window.MW = {
    // Begins a drawing session over the still named `shot` ("" when there is none).
    show(shot) {
      Note.dismiss();
      hideConfirmation();
      Library.close();
      const changed = endSession();
      state.session = { shot: typeof shot === 'string' ? shot : '', time: Date.now(), drawing: newDrawing() };
      state.background = true;
      // A first stroke that erases nothing would look like a broken pen.
      if (['eraser', 'picker', 'select'].includes(state.tool)) state.tool = 'pen';
      state.selected = null;
      markToolbar();
      showTools(true);
      repaint();
      if (changed) postHistory();
    },

    // Ends the showing; the session's ink is kept in the history.
    close() {
      Note.dismiss();
      hideConfirmation();
      const changed = endSession();
      showTools(false);
      repaint();
      if (changed) postHistory();
      return Promise.resolve(true);
    },

    // For "drawing" resolves to a PNG data URL of the whole drawing at the still's scale;
    // for the other kinds resolves at once. The "note" message follows when the user is done.
    openNote(kind, suggestions, prefill, shot) {
      try {
        finishText();
        hideConfirmation();
        state.current = null;
        let answer = true;
        if (kind === 'drawing') {
          const s = scaleOfShot(shot);
          const d = activeDrawing();
          const canvas = renderAt(d ? d.strokes : [], s, Math.round(window.innerWidth * s), Math.round(window.innerHeight * s));
          answer = canvas.toDataURL('image/png');
        }
        showTools(false);
        repaint();
        // A screenshot's still has no name yet; it is the screen at the screen's own scale.
        const picture = { scale: scaleOfShot(shot) };
        Note.open(kind, suggestions, prefill, (body) => {
          post(body);
          if (state.session) showTools(true);
        }, picture);
        return Promise.resolve(answer);
      } catch (e) {
        return Promise.reject(e);
      }
    },

    // The save of this session's drawing is over: written as `name` in `folder`, or, with a
    // non-empty `error`, not written. True when the page showed it.
    saved(name, folder, error) {
      const text = (v) => (typeof v === 'string' ? v : '');
      if (!state.session) return false;
      if (text(error) !== '') showConfirmation('Could not save the drawing', text(error), true);
      else if (text(name) !== '') showConfirmation(`Saved ${text(name)}`, text(folder) ? `in ${text(folder)}` : '', false);
      else return false;
      return true;
    },

    // The native side's answer to the library view's query numbered `seq`: the matches, best
    // first. True when it is on show; an answer to an older query, or with the view closed, is not.
    libraryResults(seq, results) {
      return Library.results(seq, results);
    },

    // The tool settings a fresh copy of the page starts with, as window.__MW_KEPT.
    settings() {
      return { tool: state.tool, color: state.color, width: state.width, fill: state.fill };
    },

    // The ink's bounding box plus a margin, clipped to a still of width × height pixels at
    // `scale` pixels per CSS pixel: {x, y, png} with png plain Base64, or null without ink.
    annotationCrop(shot, width, height, scale) {
      const w = Math.floor(Number(width));
      const h = Math.floor(Number(height));
      const s = Number(scale) > 0 && Number.isFinite(Number(scale)) ? Number(scale) : scaleOfShot(shot);
      finishText();
      const d = activeDrawing();
      if (!d || !(w > 0) || !(h > 0) || !d.strokes.some((st) => st.tool !== 'eraser')) return null;
      const full = renderAt(d.strokes, s, w, h);
      const box = Ink.alphaBounds(full.getContext('2d'));
      if (!box) return null;
      const margin = Math.round(CROP_MARGIN * s);
      const x0 = Math.max(0, box.x - margin);
      const y0 = Math.max(0, box.y - margin);
      const x1 = Math.min(w, box.x + box.width + margin);
      const y1 = Math.min(h, box.y + box.height + margin);
      const crop = Ink.createCanvas(x1 - x0, y1 - y0);
      crop.getContext('2d').drawImage(full, x0, y0, x1 - x0, y1 - y0, 0, 0, x1 - x0, y1 - y0);
      const url = crop.toDataURL('image/png');
      return { x: x0, y: y0, png: url.slice(url.indexOf(',') + 1) };
    },
  };

  state.history = readSavedHistory(window.__MW_HISTORY);
  buildToolbar();
  buildHelp();
  // The native side starts the hidden page afresh now and then; the settings come back with
  // it, each only if it is one the page could have chosen.
  // Nothing in them may keep the page from saying it is ready.
  (function restoreSettings(kept) {
    if (!kept || typeof kept !== 'object') return;
    try {
      setTool(kept.tool);
      setColor(kept.color);
      setWidth(Number(kept.width));
      if (typeof kept.fill === 'boolean') state.fill = kept.fill;
    } catch (e) {
      // the defaults stay
    }
  })(window.__MW_KEPT);
  markToolbar();
  fitCanvases();
  window.addEventListener('resize', fitCanvases);
  window.addEventListener('resize', placeBelowToolbar);
  // A move to a screen of another scale changes devicePixelRatio without always resizing.
  (function watchScale() {
    const query = window.matchMedia(`(resolution: ${scale()}dppx)`);
    query.addEventListener('change', () => { fitCanvases(); watchScale(); }, { once: true });
  })();
  post({ type: 'ready' });
})();
