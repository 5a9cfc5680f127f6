'use strict';
// Ink is kept as vector strokes in CSS pixels, so one drawing can be painted at the screen's
// device pixel ratio, at a still's own scale for export, or tiny for a history preview.
window.GDInk = (function () {
  const TOOLS = ['pen', 'highlighter', 'line', 'arrow', 'rect', 'ellipse', 'text', 'eraser', 'pixelate', 'marker'];
  // Tools that place something where the pointer goes down rather than follow a drag.
  const PLACED = ['text', 'marker'];
  const FREEHAND = ['pen', 'highlighter', 'eraser'];
  const COLOR_RE = /^#[0-9a-fA-F]{6}$/;
  const HIGHLIGHTER_ALPHA = 0.35;
  const TEXT_LINE_HEIGHT = 1.25;
  const TEXT_FONT = 'sans-serif';
  // Saved history comes from disk and may have been edited by hand: bound what one stroke
  // may cost to paint.
  const MAX_POINTS = 20000;
  const MAX_TEXT = 5000;
  // A pixelated area is its rectangle in cells of `cell` CSS pixels, each one colour taken
  // from the still beneath. The number of cells is bounded; a larger area gets larger cells.
  const PIXEL_CELL = 12;
  const MAX_CELLS = 40000;
  const MAX_MARKER = 9999;
  // Without the still's colours an area is covered in this colour: hidden all the same.
  const COVER = '#808080';

  const isNumber = (n) => typeof n === 'number' && Number.isFinite(n);

  function fontFor(size) {
    return `600 ${size}px ${TEXT_FONT}`;
  }

  // The normalised rectangle of a two-point stroke: [x, y, width, height].
  function boxOf(p) {
    return [Math.min(p[0][0], p[1][0]), Math.min(p[0][1], p[1][1]), Math.abs(p[1][0] - p[0][0]), Math.abs(p[1][1] - p[0][1])];
  }

  // The cell size for an area, and its columns and rows.
  function cellsOf(width, height, cell) {
    let c = isNumber(cell) && cell >= 2 && cell <= 400 ? Math.round(cell) : PIXEL_CELL;
    while (Math.ceil(width / c) * Math.ceil(height / c) > MAX_CELLS) c *= 2;
    return { cell: c, cols: Math.max(1, Math.ceil(width / c)), rows: Math.max(1, Math.ceil(height / c)) };
  }

  // A stroke read back from the saved history, made safe to paint, or null.
  function sanitizeStroke(s) {
    if (!s || typeof s !== 'object' || !TOOLS.includes(s.tool)) return null;
    const color = typeof s.color === 'string' && COLOR_RE.test(s.color) ? s.color : '#ff3b30';
    if (s.tool === 'text') {
      if (typeof s.text !== 'string' || s.text.trim() === '' || !isNumber(s.x) || !isNumber(s.y)) return null;
      const size = isNumber(s.size) && s.size >= 4 && s.size <= 400 ? s.size : 24;
      return { tool: 'text', color, size, x: s.x, y: s.y, text: s.text.slice(0, MAX_TEXT) };
    }
    if (s.tool === 'marker') {
      if (!isNumber(s.x) || !isNumber(s.y)) return null;
      const n = isNumber(s.n) && s.n >= 1 ? Math.min(MAX_MARKER, Math.floor(s.n)) : 1;
      const size = isNumber(s.size) && s.size >= 8 && s.size <= 400 ? s.size : 28;
      return { tool: 'marker', color, size, x: s.x, y: s.y, n };
    }
    if (!Array.isArray(s.points)) return null;
    const points = [];
    for (const p of s.points.slice(0, MAX_POINTS)) {
      if (Array.isArray(p) && isNumber(p[0]) && isNumber(p[1])) points.push([p[0], p[1]]);
    }
    if (points.length === 0) return null;
    if (!FREEHAND.includes(s.tool)) points.length = Math.min(points.length, 2);
    if (s.tool === 'pixelate') {
      if (points.length < 2) return null;
      const [, , w, h] = boxOf(points);
      const { cell, cols, rows } = cellsOf(w, h, s.cell);
      const colors = Array.isArray(s.colors) && s.colors.length === cols * rows && s.colors.every((c) => typeof c === 'string' && COLOR_RE.test(c))
        ? s.colors.slice() : null;
      return colors ? { tool: 'pixelate', points, cell, colors } : { tool: 'pixelate', points, cell };
    }
    const width = isNumber(s.width) && s.width > 0 && s.width <= 400 ? s.width : 4;
    const out = { tool: s.tool, color, width, points };
    if ((s.tool === 'rect' || s.tool === 'ellipse') && s.fill === true) out.fill = true;
    return out;
  }

  const hex = (n) => n.toString(16).padStart(2, '0');

  // The colour of each cell of a pixelated area: the mean of the still's pixels under it.
  // `still` is a 2D context holding the still at `scale` pixels per CSS pixel.
  function pixelateColors(still, points, cellHint, scale) {
    const [x, y, w, h] = boxOf(points);
    const { cell, cols, rows } = cellsOf(w, h, cellHint);
    const sx = Math.max(0, Math.floor(x * scale));
    const sy = Math.max(0, Math.floor(y * scale));
    const sw = Math.max(0, Math.min(still.canvas.width, Math.ceil((x + w) * scale)) - sx);
    const sh = Math.max(0, Math.min(still.canvas.height, Math.ceil((y + h) * scale)) - sy);
    const data = sw > 0 && sh > 0 ? still.getImageData(sx, sy, sw, sh).data : new Uint8ClampedArray(0);
    const colors = [];
    for (let r = 0; r < rows; r++) {
      for (let c = 0; c < cols; c++) {
        const x0 = Math.floor((x + c * cell) * scale) - sx, x1 = Math.min(sw, Math.ceil((x + (c + 1) * cell) * scale) - sx);
        const y0 = Math.floor((y + r * cell) * scale) - sy, y1 = Math.min(sh, Math.ceil((y + (r + 1) * cell) * scale) - sy);
        let red = 0, green = 0, blue = 0, n = 0;
        for (let j = Math.max(0, y0); j < y1; j++) {
          for (let i = Math.max(0, x0), k = (j * sw + i) * 4; i < x1; i++, k += 4) {
            red += data[k]; green += data[k + 1]; blue += data[k + 2]; n++;
          }
        }
        colors.push(n ? `#${hex(Math.round(red / n))}${hex(Math.round(green / n))}${hex(Math.round(blue / n))}` : COVER);
      }
    }
    return { cell, colors };
  }

  // White numbers on dark markers, black on light ones.
  function contrastOn(color) {
    const v = parseInt(color.slice(1), 16);
    const luma = 0.299 * (v >> 16) + 0.587 * ((v >> 8) & 255) + 0.114 * (v & 255);
    return luma > 150 ? '#000000' : '#ffffff';
  }

  // A pixelated area, its edges pushed out to whole device pixels so that no pixel of what
  // it covers is left half showing; cells are painted over one opaque cover for the same
  // reason at the seams.
  function paintPixelate(ctx, stroke) {
    const t = ctx.getTransform();
    const sx = t.a || 1;
    const sy = t.d || 1;
    const [x, y, w, h] = boxOf(stroke.points);
    const left = Math.floor((x * sx) + t.e) , top = Math.floor((y * sy) + t.f);
    const right = Math.ceil(((x + w) * sx) + t.e), bottom = Math.ceil(((y + h) * sy) + t.f);
    ctx.save();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalAlpha = 1;
    ctx.globalCompositeOperation = 'source-over';
    ctx.fillStyle = COVER;
    ctx.fillRect(left, top, right - left, bottom - top);
    if (stroke.colors) {
      const { cell, cols } = cellsOf(w, h, stroke.cell);
      stroke.colors.forEach((color, i) => {
        const c = i % cols, r = Math.floor(i / cols);
        const x0 = Math.max(left, Math.floor((x + c * cell) * sx + t.e)), x1 = Math.min(right, Math.ceil((x + (c + 1) * cell) * sx + t.e));
        const y0 = Math.max(top, Math.floor((y + r * cell) * sy + t.f)), y1 = Math.min(bottom, Math.ceil((y + (r + 1) * cell) * sy + t.f));
        ctx.fillStyle = color;
        ctx.fillRect(x0, y0, x1 - x0, y1 - y0);
      });
    }
    ctx.restore();
  }

  function textLines(stroke) {
    return stroke.text.split('\n');
  }

  function tracePath(ctx, points) {
    ctx.beginPath();
    ctx.moveTo(points[0][0], points[0][1]);
    if (points.length === 1) {
      ctx.lineTo(points[0][0] + 0.01, points[0][1]);
      return;
    }
    // Quadratic segments through the midpoints smooth the corners of a mouse path.
    for (let i = 1; i < points.length - 1; i++) {
      const [x, y] = points[i];
      const [nx, ny] = points[i + 1];
      ctx.quadraticCurveTo(x, y, (x + nx) / 2, (y + ny) / 2);
    }
    const last = points[points.length - 1];
    ctx.lineTo(last[0], last[1]);
  }

  function paintArrow(ctx, [x0, y0], [x1, y1], width) {
    const dx = x1 - x0;
    const dy = y1 - y0;
    const length = Math.hypot(dx, dy);
    if (length < 0.5) return;
    const head = Math.min(Math.max(12, width * 4), length);
    const angle = Math.atan2(dy, dx);
    const spread = Math.PI / 7;
    // The shaft stops inside the head so its round cap never pokes out of the tip.
    const shaft = Math.max(0, length - head * 0.6);
    ctx.beginPath();
    ctx.moveTo(x0, y0);
    ctx.lineTo(x0 + Math.cos(angle) * shaft, y0 + Math.sin(angle) * shaft);
    ctx.stroke();
    ctx.beginPath();
    ctx.moveTo(x1, y1);
    ctx.lineTo(x1 - head * Math.cos(angle - spread), y1 - head * Math.sin(angle - spread));
    ctx.lineTo(x1 - head * Math.cos(angle + spread), y1 - head * Math.sin(angle + spread));
    ctx.closePath();
    ctx.fill();
  }

  // Paints one stroke; ctx is already scaled so that one unit is one CSS pixel.
  // minPixel keeps hairlines visible in tiny previews.
  function paint(ctx, stroke, minPixel) {
    ctx.save();
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    ctx.strokeStyle = stroke.color;
    ctx.fillStyle = stroke.color;
    const width = Math.max(stroke.width || 0, minPixel || 0);
    ctx.lineWidth = width;
    const p = stroke.points;
    switch (stroke.tool) {
      case 'pen':
        tracePath(ctx, p);
        ctx.stroke();
        break;
      case 'highlighter':
        ctx.globalAlpha = HIGHLIGHTER_ALPHA;
        tracePath(ctx, p);
        ctx.stroke();
        break;
      case 'eraser':
        ctx.globalCompositeOperation = 'destination-out';
        ctx.strokeStyle = '#000000';
        tracePath(ctx, p);
        ctx.stroke();
        break;
      case 'line':
        if (p.length < 2) break;
        ctx.beginPath();
        ctx.moveTo(p[0][0], p[0][1]);
        ctx.lineTo(p[1][0], p[1][1]);
        ctx.stroke();
        break;
      case 'arrow':
        if (p.length < 2) break;
        paintArrow(ctx, p[0], p[1], width);
        break;
      case 'rect': {
        if (p.length < 2) break;
        const [x, y, w, h] = boxOf(p);
        ctx.lineJoin = 'miter';
        if (stroke.fill) ctx.fillRect(x, y, w, h);
        ctx.strokeRect(x, y, w, h);
        break;
      }
      case 'ellipse': {
        if (p.length < 2) break;
        const rx = Math.abs(p[1][0] - p[0][0]) / 2;
        const ry = Math.abs(p[1][1] - p[0][1]) / 2;
        ctx.beginPath();
        ctx.ellipse((p[0][0] + p[1][0]) / 2, (p[0][1] + p[1][1]) / 2, rx, ry, 0, 0, Math.PI * 2);
        if (stroke.fill) ctx.fill();
        ctx.stroke();
        break;
      }
      case 'pixelate':
        if (p.length < 2) break;
        paintPixelate(ctx, stroke);
        break;
      case 'marker': {
        const r = stroke.size / 2;
        ctx.beginPath();
        ctx.arc(stroke.x, stroke.y, r, 0, Math.PI * 2);
        ctx.fill();
        const label = String(stroke.n);
        ctx.fillStyle = contrastOn(stroke.color);
        ctx.font = fontFor(Math.round(stroke.size * (label.length > 2 ? 0.38 : 0.55)));
        ctx.textAlign = 'center';
        ctx.textBaseline = 'middle';
        ctx.fillText(label, stroke.x, stroke.y + stroke.size * 0.03);
        break;
      }
      case 'text': {
        const lineHeight = stroke.size * TEXT_LINE_HEIGHT;
        ctx.font = fontFor(stroke.size);
        ctx.textBaseline = 'top';
        const lead = (lineHeight - stroke.size) / 2;
        textLines(stroke).forEach((line, i) => ctx.fillText(line, stroke.x, stroke.y + lead + i * lineHeight));
        break;
      }
    }
    ctx.restore();
  }

  // Clears the canvas and paints every stroke at `scale` device pixels per CSS pixel.
  function render(ctx, strokes, scale, minPixel) {
    ctx.save();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
    ctx.setTransform(scale, 0, 0, scale, 0, 0);
    for (const s of strokes) paint(ctx, s, minPixel ? minPixel / scale : 0);
    ctx.restore();
  }

  // The smallest rectangle of pixels with any opacity, as {x, y, width, height}, or null.
  // Read from pixels rather than from the strokes, so erased ink does not count.
  function alphaBounds(ctx) {
    const w = ctx.canvas.width;
    const h = ctx.canvas.height;
    if (w === 0 || h === 0) return null;
    const data = ctx.getImageData(0, 0, w, h).data;
    const rowHasInk = (y) => {
      for (let i = y * w * 4 + 3, end = (y + 1) * w * 4; i < end; i += 4) if (data[i] !== 0) return true;
      return false;
    };
    let top = 0;
    while (top < h && !rowHasInk(top)) top++;
    if (top === h) return null;
    let bottom = h - 1;
    while (bottom > top && !rowHasInk(bottom)) bottom--;
    let left = w;
    let right = -1;
    for (let y = top; y <= bottom; y++) {
      const row = y * w * 4 + 3;
      for (let x = 0; x < left; x++) {
        if (data[row + x * 4] !== 0) { left = x; break; }
      }
      for (let x = w - 1; x > right; x--) {
        if (data[row + x * 4] !== 0) { right = x; break; }
      }
    }
    return { x: left, y: top, width: right - left + 1, height: bottom - top + 1 };
  }

  function createCanvas(width, height) {
    const c = document.createElement('canvas');
    c.width = width;
    c.height = height;
    return c;
  }

  return {
    TOOLS, FREEHAND, PLACED, HIGHLIGHTER_ALPHA, TEXT_LINE_HEIGHT, MAX_TEXT, MAX_MARKER, COLOR_RE,
    fontFor, sanitizeStroke, pixelateColors, paint, render, alphaBounds, createCanvas,
  };
})();
