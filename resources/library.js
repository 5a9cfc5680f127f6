'use strict';
// The library view: a search field over the frozen screen and, as the user types, the
// library's matching images with their folder, note, tags and the line of recognised text
// that matched. The native side searches; each query carries a number, and an answer to any
// but the latest query is dropped. Every string of a result is outside input (a note, a line
// a screenshot happened to show): it only ever becomes text, never markup.
(function () {
  const $ = (id) => document.getElementById(id);
  const MAX_QUERY = 500;  // characters; longer is no search a person types

  // The view's keys, for the overlay's list of keys; onKey below is where they act.
  const KEYS = [
    { label: '↓', also: '↑', what: 'Choose a result' },
    { label: 'Enter', what: 'Edit its note, folder and tags' },
    { label: 'Alt+C', what: 'Copy the image to the clipboard' },
    { label: 'Alt+O', what: 'Open it in the image viewer' },
    { label: 'Alt+F', what: 'Show it in its folder' },
    { label: 'Esc', what: 'Back to the drawing' },
  ];
  // By the key's place on the keyboard, as the note dialog's Alt keys are.
  const ALT_ACTIONS = { KeyC: 'copy', KeyO: 'open', KeyF: 'show' };

  const view = $('library-view');
  const field = $('library-query');
  const list = $('library-results');
  const status = $('library-status');

  const state = {
    seq: 0,         // number of the latest query sent
    waiting: false, // the latest query has no answer yet
    results: [],    // what is on show, as read from the native side's answer
    chosen: -1,     // index into results
    post: null,     // how messages reach the native side
    onClose: null,  // run after the view has closed
    thumbs: new Map(),  // id → its <img>, kept while the view is open so typing does not reload them
  };

  const text = (v) => (typeof v === 'string' ? v : '');

  // An answer's result as plain data, or null when it has no usable id.
  function readResult(r) {
    if (!r || typeof r !== 'object' || typeof r.id !== 'string' || r.id === '') return null;
    const pieces = (v) => (Array.isArray(v) ? v : [])
      .filter((p) => p && typeof p === 'object' && typeof p.text === 'string')
      .map((p) => ({ text: p.text, hit: p.hit === true }));
    return {
      id: r.id,
      name: text(r.name) || r.id,
      folder: text(r.folder),
      note: pieces(r.note),
      tags: (Array.isArray(r.tags) ? r.tags : []).filter((t) => typeof t === 'string' && t !== ''),
      line: pieces(r.line),
      time: typeof r.time === 'number' && Number.isFinite(r.time) ? r.time : 0,
    };
  }

  // Pieces as text nodes, the hits in <mark>.
  function piecesInto(el, pieces) {
    for (const p of pieces) {
      if (p.hit) {
        const mark = document.createElement('mark');
        mark.textContent = p.text;
        el.append(mark);
      } else {
        el.append(document.createTextNode(p.text));
      }
    }
    return el;
  }

  function span(className, content) {
    const el = document.createElement('span');
    el.className = className;
    el.textContent = content;
    return el;
  }

  const thumbnailURL = (id) => `glimmerdock-thumb:///${encodeURIComponent(id)}`;

  function formatTime(ms) {
    if (!ms) return '';
    return new Date(ms).toLocaleString(undefined, { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
  }

  function render() {
    list.replaceChildren(...state.results.map((r, i) => {
      const li = document.createElement('li');
      li.className = 'result';
      li.setAttribute('role', 'option');
      li.dataset.index = String(i);
      let img = state.thumbs.get(r.id);
      if (!img) {
        img = document.createElement('img');
        img.className = 'thumb';
        img.alt = '';
        img.loading = 'lazy';
        img.addEventListener('error', () => img.classList.add('missing'));
        img.src = thumbnailURL(r.id);
        state.thumbs.set(r.id, img);
      }
      const about = document.createElement('div');
      about.className = 'about';
      const head = document.createElement('div');
      head.className = 'head';
      head.append(span('name', r.name));
      if (r.folder) head.append(span('folder', r.folder));
      const when = formatTime(r.time);
      if (when) head.append(span('time', when));
      about.append(head);
      if (r.note.length) about.append(piecesInto(span('note', ''), r.note));
      if (r.tags.length) {
        const tags = span('tags', '');
        for (const t of r.tags) tags.append(span('tag', `#${t}`));
        about.append(tags);
      }
      if (r.line.length) about.append(piecesInto(span('line', ''), r.line));
      li.append(img, about);
      li.addEventListener('mousedown', (e) => e.preventDefault());
      li.addEventListener('click', () => { choose(i); act('edit'); });
      return li;
    }));
    const query = field.value.trim();
    status.textContent = query === '' ? 'Type a word of a note, tag, folder, file name or of the text in a screenshot.'
      : state.results.length > 0 ? '' : state.waiting ? 'Searching…' : 'No screenshot matches.';
    status.hidden = status.textContent === '';
    markChosen();
  }

  function markChosen() {
    for (const li of list.children) {
      const on = Number(li.dataset.index) === state.chosen;
      li.classList.toggle('chosen', on);
      li.setAttribute('aria-selected', String(on));
      if (on && li.scrollIntoView) li.scrollIntoView({ block: 'nearest' });
    }
  }

  function choose(i) {
    if (state.results.length === 0) return;
    state.chosen = Math.max(0, Math.min(state.results.length - 1, i));
    markChosen();
  }

  function act(action) {
    const r = state.results[state.chosen];
    if (!r || !state.post) return;
    state.post({ type: 'libraryAction', action, id: r.id });
  }

  // An empty query is asked too: it finds nothing, but lets the native side get the library
  // ready for the words to come, and makes whatever answer is on its way stale.
  function ask() {
    state.seq += 1;
    const query = field.value.slice(0, MAX_QUERY);
    state.waiting = query.trim() !== '';
    if (!state.waiting) {
      state.results = [];
      state.chosen = -1;
    }
    render();
    if (state.post) state.post({ type: 'librarySearch', seq: state.seq, query });
  }

  // Every key while the view is open; true when it was the view's. Letters, digits and the
  // editing keys are the field's own.
  function onKey(e) {
    if (e.isComposing) return false;
    if (e.key === 'Escape') {
      e.preventDefault();
      close();
      return true;
    }
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      choose(state.chosen + (e.key === 'ArrowDown' ? 1 : -1));
      return true;
    }
    if (e.key === 'Enter' && !e.altKey && !e.ctrlKey && !e.metaKey && !e.shiftKey) {
      e.preventDefault();
      act('edit');
      return true;
    }
    if (e.altKey && !e.ctrlKey && !e.metaKey && ALT_ACTIONS[e.code]) {
      e.preventDefault();
      if (!e.repeat) act(ALT_ACTIONS[e.code]);
      return true;
    }
    // Anything else typed outside the field (after a click on a result) goes to the field.
    if (document.activeElement !== field) field.focus();
    return false;
  }

  field.maxLength = MAX_QUERY;
  field.addEventListener('input', ask);
  field.addEventListener('keydown', (e) => {
    // The drawing's keys must not act on what is typed here.
    e.stopPropagation();
    onKey(e);
  });
  field.addEventListener('keyup', (e) => e.stopPropagation());
  // A click on the dimmed screen around the panel goes back to the drawing.
  view.addEventListener('mousedown', (e) => {
    if (e.target === view) {
      e.preventDefault();
      close();
    }
  });

  function open(post, onClose) {
    state.post = post;
    state.onClose = onClose || null;
    if (!view.hidden) {
      field.focus();
      field.select();
      return;
    }
    view.hidden = false;
    field.focus();
    field.select();
    // Back in the view, what was typed last is looked for again: the library may have changed.
    ask();
  }

  function close() {
    if (view.hidden) return;
    state.seq += 1;  // any answer on its way is for a view no longer there
    view.hidden = true;
    // The next opening may come after the library changed: its thumbnails are asked for anew.
    state.thumbs.clear();
    if (document.activeElement === field) field.blur();
    const then = state.onClose;
    state.onClose = null;
    if (then) then();
  }

  // The native side's answer to the query numbered `seq`.
  function results(seq, answer) {
    if (view.hidden || seq !== state.seq || !Array.isArray(answer)) return false;
    state.results = answer.map(readResult).filter(Boolean);
    state.chosen = state.results.length ? 0 : -1;
    state.waiting = false;
    render();
    return true;
  }

  render();
  window.GDLibrary = { KEYS, open, close, results, onKey, isOpen: () => !view.hidden };
})();
