'use strict';
(function () {
  function post(body) {
    try { window.webkit.messageHandlers.bridge.postMessage(body); } catch (e) { /* no native side */ }
  }
  const canvas = document.getElementById('ink');
  const ctx = canvas.getContext('2d');
  function resize() {
    const dpr = window.devicePixelRatio || 1;
    canvas.width = Math.round(window.innerWidth * dpr);
    canvas.height = Math.round(window.innerHeight * dpr);
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  }
  resize();
  window.addEventListener('resize', resize);
  let last = null;
  canvas.addEventListener('pointerdown', (e) => { last = [e.clientX, e.clientY]; canvas.setPointerCapture(e.pointerId); });
  canvas.addEventListener('pointermove', (e) => {
    if (!last) return;
    ctx.strokeStyle = '#ff3b30'; ctx.lineWidth = 4; ctx.lineCap = 'round';
    ctx.beginPath(); ctx.moveTo(last[0], last[1]); ctx.lineTo(e.clientX, e.clientY); ctx.stroke();
    last = [e.clientX, e.clientY];
  });
  canvas.addEventListener('pointerup', () => { last = null; });
  document.addEventListener('focusin', (e) => { if (e.target.matches('input, textarea')) post({ type: 'editing', value: true }); });
  document.addEventListener('focusout', (e) => { if (e.target.matches('input, textarea')) post({ type: 'editing', value: false }); });
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape') post({ type: 'exit' }); });
  window.MW = {
    show(shot) { ctx.clearRect(0, 0, canvas.width, canvas.height); },
    close() { return Promise.resolve(); },
    openNote() { return Promise.resolve(); },
    annotationCrop() { return null; },
  };
  post({ type: 'ready' });
})();
