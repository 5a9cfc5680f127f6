'use strict';
// The note dialog: a note, a folder and tags for an image going into the library. It works
// from the keyboard alone: the focus starts in the note, Tab cycles through fields and buttons,
// Ctrl-Enter saves from anywhere, Enter saves from the folder or tags field unless a
// suggestion list is open (then Enter takes the highlighted suggestion), Escape cancels.
window.GDNote = (function () {
  const $ = (id) => document.getElementById(id);
  const dialog = $('note-dialog');
  const title = $('note-title');
  const noteField = $('note-text');
  const folderField = $('note-folder');
  const tagField = $('note-tags');
  const chipBox = $('tag-chips');
  const saveButton = $('note-save');
  const cancelButton = $('note-cancel');

  // The dialog's keys, for the overlay's list of keys; the handler below is where they act.
  const KEYS = [
    { label: 'Ctrl+Enter', what: 'Save, from any field' },
    { label: 'Enter', what: 'In Folder or Tags: save, or take the highlighted suggestion while the list is open; in the note: a new line' },
    { label: 'Esc', what: 'Close the suggestion list, otherwise cancel' },
    { label: 'Tab', also: 'Shift+Tab', what: 'Next or previous field or button' },
    { label: '↓', also: '↑', what: 'Open the suggestions, move through them' },
    { label: ',', what: 'In Tags: ends a tag' },
    { label: 'Backspace', what: 'In an empty Tags field: removes the last tag' },
    { label: 'Drag', what: 'On a screenshot: keep only that part (its size is shown)' },
    { label: 'Alt+A', what: 'On a screenshot: back to the whole screen' },
    { label: 'Alt+C', what: 'On a screenshot: copy it (or the chosen part) without saving' },
  ];

  // The folder the native side will save into for what is typed, shown as the user types. The
  // native side decides; this follows its rules so the user is not surprised: an existing
  // folder matched loosely (case, spaces, _ and - alike), otherwise the typed name made safe
  // as one folder below the library's.
  const comparisonForm = (name) => name.toLocaleLowerCase().replace(/[\s_-]+/gu, '-');
  const MAX_FOLDER_CLUSTERS = 64;
  const MAX_FOLDER_BYTES = 255;

  function resolvedFolder(typed) {
    const t = typed.trim();
    if (t === '') return null;
    const form = comparisonForm(t);
    const existing = folders.find((f) => comparisonForm(f) === form);
    if (existing !== undefined) return { name: existing, existing: true };
    let name = t.replace(/[/:\0]/g, '-').replace(/^\.+/, '');
    const encoder = new TextEncoder();
    const clusters = [...new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(name)].map((g) => g.segment);
    name = '';
    for (const g of clusters.slice(0, MAX_FOLDER_CLUSTERS)) {
      if (encoder.encode(name + g).length > MAX_FOLDER_BYTES) break;
      name += g;
    }
    return name === '' ? null : { name, existing: false };
  }

  function showResolvedFolder() {
    const r = resolvedFolder(folderField.value);
    const out = $('folder-resolved');
    out.replaceChildren();
    if (!r) {
      out.textContent = 'Saves in the library folder itself';
      return;
    }
    const name = document.createElement('strong');
    name.textContent = r.name;
    out.append('Saves in ', name, r.existing ? '' : ' (new folder)');
  }
  folderField.addEventListener('input', showResolvedFolder);

  // ---- part of a screenshot ---------------------------------------------------------------

  // While a screenshot's dialog is open the user may drag a rectangle on the frozen picture
  // around the dialog; only that part is saved or copied. `picture` is {scale}, the image
  // pixels per CSS pixel; the image is the window's size, read when it is needed since the
  // dialog may open before the window has its final size.
  const cropLayer = $('crop-layer');
  const cropBox = $('crop-box');
  const cropSize = $('crop-size');
  let picture = null;
  let crop = null;      // {x, y, width, height} in image pixels, or null for the whole picture
  let dragFrom = null;  // CSS point where the drag began

  const pictureSize = () => [Math.round(window.innerWidth * picture.scale), Math.round(window.innerHeight * picture.scale)];

  function cropFrom([x0, y0], [x1, y1]) {
    const s = picture.scale;
    const [width, height] = pictureSize();
    const clampX = (v) => Math.min(width, Math.max(0, Math.round(v * s)));
    const clampY = (v) => Math.min(height, Math.max(0, Math.round(v * s)));
    const left = clampX(Math.min(x0, x1)), right = clampX(Math.max(x0, x1));
    const top = clampY(Math.min(y0, y1)), bottom = clampY(Math.max(y0, y1));
    return right - left >= 1 && bottom - top >= 1 ? { x: left, y: top, width: right - left, height: bottom - top } : null;
  }

  function showCrop() {
    cropBox.hidden = !crop;
    cropSize.textContent = crop ? `${crop.width} × ${crop.height}` : picture ? `Whole screen, ${pictureSize().join(' × ')}` : '';
    if (!crop) return;
    const s = picture.scale;
    cropBox.style.left = `${crop.x / s}px`;
    cropBox.style.top = `${crop.y / s}px`;
    cropBox.style.width = `${crop.width / s}px`;
    cropBox.style.height = `${crop.height / s}px`;
  }

  function resetCrop() {
    crop = null;
    showCrop();
  }

  cropLayer.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || !picture) return;
    dragFrom = [e.clientX, e.clientY];
    cropLayer.setPointerCapture(e.pointerId);
  });
  cropLayer.addEventListener('pointermove', (e) => {
    if (!dragFrom) return;
    crop = cropFrom(dragFrom, [e.clientX, e.clientY]);
    showCrop();
  });
  const endCropDrag = (e) => {
    if (!dragFrom) return;
    if (e.type === 'pointerup') crop = cropFrom(dragFrom, [e.clientX, e.clientY]);
    dragFrom = null;
    showCrop();
  };
  cropLayer.addEventListener('pointerup', endCropDrag);
  cropLayer.addEventListener('pointercancel', endCropDrag);
  // The whole screen's size shown follows the window, which may reach it after the dialog opened.
  window.addEventListener('resize', () => { if (picture && !dialog.hidden) showCrop(); });

  const withCrop = (body) => (crop ? { ...body, crop: { ...crop } } : body);

  const TITLES = { screenshot: 'Save screenshot', drawing: 'Save drawing', edit: 'Edit note' };

  let folders = [];
  let tagSuggestions = [];
  let chips = [];
  let onFinish = null;

  // A list that closes while a button is held would move the buttons under the pointer
  // before the click lands, so a blur by the mouse closes the lists only after the click.
  let pointerHeld = false;

  function post(body) {
    try {
      window.webkit.messageHandlers.bridge.postMessage(body);
    } catch (e) {
      console.warn('Glimmerdock: no native bridge for', body.type);
    }
  }

  const stringsOf = (v) => (Array.isArray(v) ? v.filter((s) => typeof s === 'string' && s !== '') : []);

  function matches(candidate, query) {
    const q = query.trim().toLocaleLowerCase();
    return q === '' || candidate.toLocaleLowerCase().includes(q);
  }

  // A text field with a list of suggestions under it, shown while the user types or asks for
  // it with the down arrow.
  class Combo {
    constructor(input, list, candidates, pick) {
      this.input = input;
      this.list = list;
      this.candidates = candidates;
      this.pick = pick;
      this.items = [];
      this.active = -1;
      input.addEventListener('input', () => this.refresh());
      input.addEventListener('blur', () => { if (!pointerHeld) this.close(); });
      input.addEventListener('pointerdown', () => { if (!this.isOpen()) this.refresh(true); });
      // mousedown would move the focus out of the field before the click lands.
      list.addEventListener('mousedown', (e) => e.preventDefault());
      list.addEventListener('click', (e) => {
        const li = e.target.closest('li');
        if (li && li.dataset.index !== undefined) this.choose(Number(li.dataset.index));
      });
    }

    isOpen() { return !this.list.hidden; }

    // Shows the candidates matching the field; `all` also opens it for an empty field.
    refresh(all) {
      const query = this.input.value;
      if (!all && query.trim() === '') return this.close();
      this.items = this.candidates().filter((c) => matches(c, query));
      // A list holding only what is already typed offers nothing.
      if (this.items.length === 0 || (this.items.length === 1 && this.items[0] === query.trim())) return this.close();
      this.list.replaceChildren(...this.items.map((text, i) => {
        const li = document.createElement('li');
        li.textContent = text;
        li.dataset.index = String(i);
        li.setAttribute('role', 'option');
        return li;
      }));
      this.list.hidden = false;
      this.input.setAttribute('aria-expanded', 'true');
      this.highlight(0);
    }

    close() {
      this.list.hidden = true;
      this.items = [];
      this.active = -1;
      this.input.setAttribute('aria-expanded', 'false');
    }

    highlight(i) {
      this.active = i;
      [...this.list.children].forEach((li, j) => li.setAttribute('aria-selected', String(j === i)));
      const li = this.list.children[i];
      if (li && li.scrollIntoView) li.scrollIntoView({ block: 'nearest' });
    }

    choose(i) {
      const value = this.items[i];
      this.close();
      if (value !== undefined) this.pick(value);
    }

    // Keys that belong to the list; true when the key was used.
    handleKey(e) {
      if (e.key === 'ArrowDown') {
        if (!this.isOpen()) this.refresh(true);
        else this.highlight((this.active + 1) % this.items.length);
        return true;
      }
      if (!this.isOpen()) return false;
      if (e.key === 'ArrowUp') {
        this.highlight((this.active - 1 + this.items.length) % this.items.length);
        return true;
      }
      if (e.key === 'Enter' && !e.ctrlKey && !e.metaKey) {
        if (this.active >= 0) this.choose(this.active);
        else this.close();
        return true;
      }
      if (e.key === 'Escape') {
        this.close();
        return true;
      }
      return false;
    }
  }

  const folderCombo = new Combo(folderField, $('folder-list'), () => folders, (value) => {
    folderField.value = value;
    showResolvedFolder();
  });
  const tagCombo = new Combo(tagField, $('tag-list'), () => tagSuggestions.filter((t) => !chips.includes(t)), (value) => {
    addTags([value]);
    tagField.value = '';
  });

  function renderChips() {
    chipBox.replaceChildren(...chips.map((tag) => {
      const chip = document.createElement('span');
      chip.className = 'chip';
      chip.textContent = tag;
      const remove = document.createElement('button');
      remove.type = 'button';
      remove.tabIndex = -1;
      remove.className = 'chip-remove';
      remove.textContent = '×';
      remove.title = `Remove ${tag}`;
      remove.addEventListener('mousedown', (e) => e.preventDefault());
      remove.addEventListener('click', () => {
        chips = chips.filter((t) => t !== tag);
        renderChips();
        tagField.focus();
      });
      chip.append(remove);
      return chip;
    }));
  }

  function addTags(list) {
    for (const raw of list) {
      const tag = raw.trim();
      if (tag !== '' && !chips.includes(tag)) chips.push(tag);
    }
    renderChips();
  }

  // Commas end a tag, typed or pasted; the text after the last comma stays in the field.
  tagField.addEventListener('input', () => {
    if (!tagField.value.includes(',')) return;
    const parts = tagField.value.split(',');
    const rest = parts.pop();
    addTags(parts);
    tagField.value = rest.trimStart();
    tagCombo.refresh();
  });

  dialog.addEventListener('pointerdown', () => { pointerHeld = true; }, true);
  window.addEventListener('pointerup', () => {
    if (!pointerHeld) return;
    pointerHeld = false;
    setTimeout(() => {
      for (const combo of [folderCombo, tagCombo]) if (document.activeElement !== combo.input) combo.close();
    }, 0);
  }, true);

  // While the dialog is open the focus stays in it: a click beside it does not take the
  // focus away, so the keyboard contract holds until the dialog closes.
  document.addEventListener('pointerdown', (e) => {
    if (!dialog.hidden && !dialog.contains(e.target)) e.preventDefault();
  }, true);
  document.addEventListener('focusin', (e) => {
    if (!dialog.hidden && !dialog.contains(e.target)) noteField.focus();
  });

  const focusOrder = () => [noteField, folderField, tagField, cancelButton, saveButton];

  function moveFocus(step) {
    const order = focusOrder();
    const i = order.indexOf(document.activeElement);
    const next = i < 0 ? (step > 0 ? 0 : order.length - 1) : (i + step + order.length) % order.length;
    order[next].focus();
  }

  // WebKitGTK names Shift-Tab (X's ISO_Left_Tab) "Unidentified", and its own handling then
  // takes the focus out of the page; the code still says which key it was.
  const keyName = (e) => (e.key === 'Unidentified' && e.code === 'Tab' ? 'Tab' : e.key);

  dialog.addEventListener('keydown', (e) => {
    // Drawing shortcuts never see keys typed into the dialog.
    e.stopPropagation();
    if (e.isComposing) return;
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      finish('save');
      return;
    }
    if (picture && e.altKey && !e.ctrlKey && !e.metaKey && (e.code === 'KeyA' || e.code === 'KeyC')) {
      e.preventDefault();
      if (e.code === 'KeyA') resetCrop();
      else if (!e.repeat) post(withCrop({ type: 'copy' }));
      return;
    }
    const combo = e.target === folderField ? folderCombo : e.target === tagField ? tagCombo : null;
    if (combo && combo.handleKey(e)) {
      e.preventDefault();
      return;
    }
    switch (keyName(e)) {
      case 'Escape':
        e.preventDefault();
        finish('cancel');
        return;
      case 'Tab':
        e.preventDefault();
        if (combo) combo.close();
        moveFocus(e.shiftKey ? -1 : 1);
        return;
      case 'Enter':
        if (combo && !e.shiftKey && !e.altKey) {
          e.preventDefault();
          finish('save');
        }
        return;
      case 'Backspace':
        if (e.target === tagField && tagField.selectionStart === 0 && tagField.selectionEnd === 0 && chips.length > 0) {
          e.preventDefault();
          chips.pop();
          renderChips();
        }
        return;
    }
  });
  // Keys released in the dialog are not the page's either.
  dialog.addEventListener('keyup', (e) => e.stopPropagation());

  saveButton.addEventListener('click', () => finish('save'));
  cancelButton.addEventListener('click', () => finish('cancel'));

  function values() {
    return {
      note: noteField.value,
      folder: folderField.value.trim(),
      tags: [...chips, ...tagField.value.split(',').map((t) => t.trim()).filter((t) => t !== '' && !chips.includes(t))],
    };
  }

  function hide() {
    folderCombo.close();
    tagCombo.close();
    // Hiding a focused field does not reliably blur it, and the native side must hear that
    // the text field is gone.
    if (dialog.contains(document.activeElement)) document.activeElement.blur();
    dialog.hidden = true;
    picture = null;
    dragFrom = null;
    cropLayer.hidden = true;
    resetCrop();
  }

  function finish(action) {
    if (dialog.hidden) return;
    const body = action === 'save' ? withCrop({ type: 'note', action, ...values() }) : { type: 'note', action, ...values() };
    const done = onFinish;
    onFinish = null;
    hide();
    if (done) done(body);
  }

  return {
    KEYS,
    isOpen: () => !dialog.hidden,

    // Opens the dialog; `done` gets the message body once the user saves or cancels.
    open(kind, suggestions, prefill, done, shownPicture) {
      const s = suggestions && typeof suggestions === 'object' ? suggestions : {};
      const p = prefill && typeof prefill === 'object' ? prefill : {};
      folders = stringsOf(s.folders);
      tagSuggestions = stringsOf(s.tags);
      title.textContent = TITLES[kind] || 'Save';
      noteField.value = typeof p.note === 'string' ? p.note : '';
      folderField.value = typeof p.folder === 'string' ? p.folder : '';
      tagField.value = '';
      chips = [];
      addTags(stringsOf(p.tags));
      showResolvedFolder();
      onFinish = done;
      folderCombo.close();
      tagCombo.close();
      const p2 = shownPicture;
      picture = kind === 'screenshot' && p2 && p2.scale > 0 && Number.isFinite(p2.scale) ? { scale: p2.scale } : null;
      cropLayer.hidden = !picture;
      resetCrop();
      dialog.hidden = false;
      noteField.focus();
      noteField.setSelectionRange(noteField.value.length, noteField.value.length);
    },

    // Closes without an answer: the native side has already given this note up.
    dismiss() {
      onFinish = null;
      if (!dialog.hidden) hide();
    },
  };
})();
