// The browser file manager: folder tree and albums on the left, the shown
// folder or album in one of four views, an optional viewer pane, batch
// operations on a selection, uploads with their panel. It talks only to the
// JSON API below the web prefix and, for uploads, to the clients' upload
// routes mounted there. Every name and message is put into the page as text, never as HTML,
// and nothing sets an inline style attribute (the page's policy forbids
// both): styles go through the CSSOM or classes.
'use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  if (!$('layout')) return;  // the login form: nothing to run

  const base = document.body.dataset.base || '';
  const PAGE = 400;

  const stored = (key) => {
    try {
      return localStorage.getItem(key);
    } catch {
      return null;
    }
  };
  const store = (key, value) => {
    try {
      localStorage.setItem(key, value);
    } catch {
      // A browser without storage keeps the choice for this page only.
    }
  };

  const VIEWS = ['list', 'table', 'small', 'large'];
  const SORTS = ['name', 'date', 'size'];
  const state = {
    view: VIEWS.includes(stored('view')) ? stored('view') : 'small',
    pane: stored('pane') === '1',
    paneW: Number(stored('paneW')) >= 240 ? Number(stored('paneW')) : 440,
    sortKey: SORTS.includes(stored('sort')) ? stored('sort') : 'name',
    sortDir: 1,
    limit: PAGE,
    where: { kind: 'dir', path: '' },
    ro: false,
    entries: [],
    sel: new Set(),
    cur: null,
    albums: [],
    csrf: '',
    user: '',
  };
  const expanded = new Set(['']);  // sidebar tree rows shown open
  let closeModal = null;           // set while a dialog is open

  // ---- small helpers ----

  // el('div', {class: 'x', text: 'y', onclick: f, title: 't'}, child...)
  function el(tag, props, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') e.className = v;
      else if (k === 'text') e.textContent = v;
      else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
      else if (k in e && typeof v !== 'string') e[k] = v;
      else e.setAttribute(k, v === true ? '' : v);
    }
    for (const c of children) if (c !== null && c !== undefined) e.append(c);
    return e;
  }

  const enc = encodeURIComponent;
  const lastElem = (p) => p.slice(p.lastIndexOf('/') + 1);
  const fileURL = (p) => base + '/file?path=' + enc(p);
  const previewURL = (id, s) => base + '/preview?id=' + id + '&s=' + s;

  // A preview image. One the server did not make in time (it answers "busy,
  // ask again later") is asked for again a few times, further apart each
  // time; after that `fallback()` takes its place.
  function previewImg(id, size, props, fallback) {
    const img = el('img', Object.assign({ src: previewURL(id, size), decoding: 'async' }, props));
    let tries = 0;
    img.addEventListener('error', () => {
      if (++tries > 3) return img.replaceWith(fallback());
      setTimeout(() => { img.src = previewURL(id, size) + '&again=' + tries; }, 2000 * tries);
    });
    return img;
  }

  function fmtSize(n) {
    if (n < 1024) return n + ' B';
    const units = ['KiB', 'MiB', 'GiB', 'TiB'];
    let v = n / 1024, i = 0;
    while (v >= 1024 && i < units.length - 1) {
      v /= 1024;
      i++;
    }
    return (v < 10 ? v.toFixed(1) : String(Math.round(v))) + ' ' + units[i];
  }

  function fmtDate(t) {
    if (!t) return '';
    return new Date(t * 1000).toLocaleString(undefined, { dateStyle: 'short', timeStyle: 'short' });
  }

  // The file-type icons, served below the web prefix. FILETYPES and the rules
  // of fileType are those of TypeForMime in src/icons/icons.cpp: keep the two
  // the same (the web module's tests compare the tables).
  const FILETYPES = new Map([
    ['application/pdf', 'application-pdf'],
    ['application/msword', 'x-office-document'],
    ['application/rtf', 'x-office-document'],
    ['application/vnd.oasis.opendocument.text', 'x-office-document'],
    ['application/vnd.openxmlformats-officedocument.wordprocessingml.document', 'x-office-document'],
    ['application/vnd.ms-excel', 'x-office-spreadsheet'],
    ['application/vnd.oasis.opendocument.spreadsheet', 'x-office-spreadsheet'],
    ['application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', 'x-office-spreadsheet'],
    ['text/csv', 'x-office-spreadsheet'],
    ['application/vnd.ms-powerpoint', 'x-office-presentation'],
    ['application/vnd.oasis.opendocument.presentation', 'x-office-presentation'],
    ['application/vnd.openxmlformats-officedocument.presentationml.presentation', 'x-office-presentation'],
    ['application/zip', 'package-x-generic'],
    ['application/gzip', 'package-x-generic'],
    ['application/x-tar', 'package-x-generic'],
    ['application/x-7z-compressed', 'package-x-generic'],
    ['application/vnd.rar', 'package-x-generic'],
    ['application/x-xz', 'package-x-generic'],
    ['application/json', 'text-code'],
    ['application/javascript', 'text-code'],
    ['application/xml', 'text-code'],
    ['application/x-sh', 'text-code'],
    ['text/css', 'text-code'],
    ['text/html', 'text-code'],
    ['text/javascript', 'text-code'],
    ['text/xml', 'text-code'],
  ]);

  function fileType(e) {
    // A folder shared with the user shows in the root, named by its owner.
    if (e.dir) return e.owner && !e.path.includes('/') ? 'folder-shared' : 'folder';
    const m = (e.mime || '').split(';')[0].trim().toLowerCase();
    if (FILETYPES.has(m)) return FILETYPES.get(m);
    for (const media of ['image', 'video', 'audio']) if (m.startsWith(media + '/')) return media;
    if (m.startsWith('text/x-')) return 'text-code';
    if (m.startsWith('text/')) return 'text';
    return 'file';
  }

  // Decorative: the name beside it says what the entry is.
  const icon = (e) => el('img', { class: 'ftype', src: base + '/filetypes/' + fileType(e) + '.svg',
    alt: '', 'aria-hidden': 'true', draggable: 'false' });

  // ---- requests and messages ----

  // Every JSON request: 401 reloads into the login form; any other failure
  // becomes an error with the reply's text.
  async function req(path, body) {
    const opt = { credentials: 'same-origin' };
    if (body !== undefined) {
      opt.method = 'POST';
      opt.headers = { 'Content-Type': 'application/json', 'X-CSRF-Token': state.csrf };
      opt.body = JSON.stringify(body);
    }
    const r = await fetch(base + '/' + path, opt);
    let j = null;
    try {
      j = await r.json();
    } catch {
      j = null;
    }
    if (r.status === 401) {
      location.reload();
      throw new Error('Session expired');
    }
    if (!r.ok) throw new Error((j && j.error) || 'HTTP ' + r.status);
    return j;
  }

  let toastTimer = 0;
  function toast(text, isError) {
    const t = $('toast');
    t.textContent = text;
    t.classList.toggle('err', !!isError);
    t.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { t.hidden = true; }, isError ? 7000 : 2500);
  }

  // Runs an action; its failure is shown as an error message.
  function run(fn) {
    return async (...args) => {
      try {
        await fn(...args);
      } catch (e) {
        toast((e && e.message) || String(e), true);
      }
    };
  }

  // ---- dialogs ----

  // Shows a dialog and resolves with the value of the button that closed
  // it, or undefined for Escape or a click on the dark background.
  function modal(title, body, buttons, focus) {
    const box = $('modal');
    if (closeModal) closeModal(undefined);
    return new Promise((resolve) => {
      const done = (v) => {
        closeModal = null;
        box.hidden = true;
        box.replaceChildren();
        resolve(v);
      };
      const row = el('div', { class: 'buttons' });
      for (const b of buttons) {
        row.append(el('button', {
          type: 'button', class: b.primary ? 'primary' : 'ghost', text: b.label,
          onclick: () => done(b.value),
        }));
      }
      const dlg = el('div', { class: 'dialog', role: 'dialog', 'aria-modal': 'true' },
        el('h3', { text: title }), el('div', { class: 'body' }, ...body), row);
      box.replaceChildren(dlg);
      box.onclick = (ev) => { if (ev.target === box) done(undefined); };
      box.hidden = false;
      closeModal = done;
      (focus || row.lastChild).focus();
    });
  }

  async function ask(title, value) {
    const input = el('input', { type: 'text', value: value || '' });
    let submit;
    input.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') submit(); });
    const p = modal(title, [input], [{ label: 'Cancel' }, { label: 'OK', value: 'ok', primary: true }], input);
    submit = () => closeModal && closeModal('ok');
    input.select();
    return (await p) === 'ok' ? input.value : null;
  }

  async function confirmBox(title, text, label) {
    const v = await modal(title, [el('p', { text })],
      [{ label: 'Cancel' }, { label: label || 'OK', value: 'ok', primary: true }]);
    return v === 'ok';
  }

  // ---- folder trees (sidebar and picker) ----

  // A tree whose root row is "My files". t: {expanded, remember, pick(path),
  // mark()}: expanded paths load their children, remember drops a path whose
  // children fail to load from the set.
  function treeNode(t, name, path) {
    const arrow = el('span', { class: 'arrow', text: '▸' });
    const row = el('div', { class: 'trow', tabindex: '0' }, arrow, icon({ dir: true, path }),
      el('span', { class: 'tname', text: name }));
    row.dataset.path = path;
    const ul = el('ul');
    const li = el('li', {}, row, ul);
    const node = { li, open: false };
    node.expand = async () => {
      if (node.open) return;
      node.open = true;
      t.expanded.add(path);
      arrow.textContent = '▾';
      let j;
      try {
        j = await req('api/tree?path=' + enc(path));
      } catch (e) {
        node.open = false;
        arrow.textContent = '▸';
        if (t.remember) t.expanded.delete(path);
        toast(e.message, true);
        return;
      }
      if (!node.open) return;  // collapsed while loading
      ul.replaceChildren();
      if (!j.dirs.length) arrow.textContent = '·';
      for (const d of j.dirs) {
        const child = treeNode(t, d.name, d.path);
        ul.append(child.li);
        if (t.expanded.has(d.path)) child.expand();
      }
      t.mark();
    };
    node.collapse = () => {
      node.open = false;
      t.expanded.delete(path);
      ul.replaceChildren();
      if (arrow.textContent === '▾') arrow.textContent = '▸';
    };
    arrow.addEventListener('click', (ev) => {
      ev.stopPropagation();
      if (node.open) node.collapse();
      else node.expand();
    });
    row.addEventListener('click', () => {
      if (!node.open) node.expand();
      t.pick(path);
    });
    row.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' || ev.key === ' ') {
        ev.preventDefault();
        row.click();
      } else if (ev.key === 'ArrowRight') {
        node.expand();
      } else if (ev.key === 'ArrowLeft') {
        node.collapse();
      }
    });
    return node;
  }

  function buildTree(box, t) {
    const root = treeNode(t, 'My files', '');
    box.replaceChildren(el('ul', {}, root.li));
    box.classList.add('tree');
    if (t.expanded.has('')) root.expand();
    t.mark();
  }

  function markTree(box, cur) {
    for (const r of box.querySelectorAll('.trow')) r.classList.toggle('cur', r.dataset.path === cur);
  }

  const sideTree = {
    expanded, remember: true,
    pick: (path) => run(openDir)(path),
    mark: () => markTree($('tree'), state.where.kind === 'dir' ? state.where.path : null),
  };
  const rebuildTree = () => buildTree($('tree'), sideTree);

  async function pickFolder(title) {
    const start = state.where.kind === 'dir' ? state.where.path : '';
    const open = new Set(['']);
    let acc = '';
    for (const part of start ? start.split('/') : []) {
      acc = acc ? acc + '/' + part : part;
      open.add(acc);
    }
    let chosen = start;
    const to = el('div', { class: 'to' });
    const box = el('div');
    const t = {
      expanded: open, remember: false,
      pick: (p) => {
        chosen = p;
        t.mark();
      },
      mark: () => {
        to.textContent = 'To: ' + (chosen || 'My files');
        markTree(box, chosen);
      },
    };
    buildTree(box, t);
    const v = await modal(title, [box, to],
      [{ label: 'Cancel' }, { label: 'Choose this folder', value: 'ok', primary: true }]);
    return v === 'ok' ? chosen : null;
  }

  // ---- loading ----

  function shown(where, ro, entries) {
    state.where = where;
    state.ro = ro;
    state.entries = entries;
    state.sel.clear();
    state.cur = null;
    state.limit = PAGE;
    draw();
  }

  // Loads in progress are counted: only the last one asked for is shown, so
  // a refresh that comes back late (after an upload, say) never replaces
  // the folder the user went to meanwhile.
  let loads = 0;

  async function openDir(path) {
    const n = ++loads;
    const j = await req('api/list?path=' + enc(path));
    if (n === loads) shown({ kind: 'dir', path: j.path }, !!j.readonly, j.entries);
  }

  async function openAlbum(id) {
    const n = ++loads;
    const j = await req('api/album?id=' + id);
    if (n === loads) shown({ kind: 'album', id: j.album.id, name: j.album.name }, false, j.entries);
  }

  async function loadAlbums() {
    const j = await req('api/albums');
    state.albums = j.albums;
    drawAlbums();
  }

  // After any change: the shown folder or album again, then the tree and
  // the albums.
  async function afterChange() {
    if (state.where.kind === 'album') await openAlbum(state.where.id);
    else await openDir(state.where.path);
    rebuildTree();
    await loadAlbums();
  }

  // ---- drawing ----

  function sorted() {
    const k = state.sortKey, d = state.sortDir;
    const val = (e) => (k === 'size' ? e.size : k === 'date' ? e.mtime : e.name.toLowerCase());
    return state.entries.slice().sort((a, b) => {
      if (a.dir !== b.dir) return a.dir ? -1 : 1;
      const x = val(a), y = val(b);
      if (x < y) return -d;
      if (x > y) return d;
      return 0;
    });
  }

  function draw() {
    drawCrumbs();
    drawAlbums();
    drawEntries();
    drawToolbar();
    sideTree.mark();
    if (state.pane) drawPane();
  }

  function drawCrumbs() {
    const c = $('crumbs');
    if (state.where.kind === 'album') {
      c.replaceChildren('Albums / ', el('span', { class: 'here', text: state.where.name }));
      return;
    }
    const parts = state.where.path ? state.where.path.split('/') : [];
    c.replaceChildren(el('a', { href: '#', text: 'My files', onclick: crumb('') }));
    let acc = '';
    for (const p of parts) {
      acc = acc ? acc + '/' + p : p;
      c.append(' / ', el('a', { href: '#', text: p, onclick: crumb(acc) }));
    }
  }

  function crumb(path) {
    return (ev) => {
      ev.preventDefault();
      run(openDir)(path);
    };
  }

  function drawAlbums() {
    const box = $('albums');
    if (!state.albums.length) {
      box.replaceChildren(el('div', { class: 'noalb', text: 'No albums yet' }));
      return;
    }
    box.replaceChildren(...state.albums.map((a) => {
      const cur = state.where.kind === 'album' && state.where.id === a.id;
      return el('div', { class: 'alb' + (cur ? ' cur' : ''), tabindex: '0',
        onclick: () => run(openAlbum)(a.id),
        onkeydown: (ev) => { if (ev.key === 'Enter') run(openAlbum)(a.id); } },
      el('span', { text: a.name }), el('span', { class: 'count', text: String(a.count) }));
    }));
  }

  function checkbox(e) {
    return el('input', { type: 'checkbox', checked: state.sel.has(e.path), title: 'Select',
      onclick: (ev) => ev.stopPropagation(),
      onchange: (ev) => {
        if (ev.target.checked) state.sel.add(e.path);
        else state.sel.delete(e.path);
        drawSelection();
      } });
  }

  function nameLink(e) {
    return el('a', { class: 'name', href: e.dir ? '#' : fileURL(e.path), text: e.name, title: e.name,
      onclick: (ev) => {
        ev.preventDefault();
        ev.stopPropagation();
        run(openEntry)(e);
      } });
  }

  function tag(node, e) {
    node.dataset.path = e.path;
    node.classList.toggle('sel', state.sel.has(e.path));
    node.classList.toggle('cur-entry', !!state.cur && state.cur.path === e.path);
    return node;
  }

  function listRow(e) {
    const owner = e.owner ? el('span', { class: 'owner', text: ' · ' + e.owner }) : null;
    return tag(el('div', { class: 'row' }, checkbox(e), el('span', { class: 'icon' }, icon(e)),
      el('span', { class: 'name' }, nameLink(e), owner),
      el('span', { class: 'size', text: e.dir ? '' : fmtSize(e.size) }),
      el('span', { class: 'date', text: fmtDate(e.mtime) })), e);
  }

  function table(items) {
    const head = el('tr', {}, el('th'));
    for (const [label, key, cls] of [['Name', 'name'], ['Type'], ['Size', 'size', 'num'],
      ['Modified', 'date'], ['Owner']]) {
      let text = label;
      if (key && state.sortKey === key) text += state.sortDir > 0 ? ' ▲' : ' ▼';
      const th = el('th', { class: [key ? 'sortable' : '', cls || ''].join(' ').trim() || null, text });
      if (key) {
        th.addEventListener('click', () => {
          if (state.sortKey === key) state.sortDir = -state.sortDir;
          else {
            state.sortKey = key;
            state.sortDir = 1;
            store('sort', key);
          }
          drawEntries();
          drawToolbar();
        });
      }
      head.append(th);
    }
    const body = el('tbody');
    for (const e of items) {
      body.append(tag(el('tr', {}, el('td', {}, checkbox(e)),
        el('td', { class: 'name' }, el('span', { class: 'icon' }, icon(e)), nameLink(e)),
        el('td', { class: 'type', text: e.dir ? 'Folder' : e.mime || '' }),
        el('td', { class: 'num', text: e.dir ? '' : fmtSize(e.size) }),
        el('td', { class: 'date', text: fmtDate(e.mtime) }),
        el('td', { class: 'owner', text: e.owner || '' })), e));
    }
    return el('table', { class: 'files' }, el('thead', {}, head), body);
  }

  function card(e, size) {
    const thumb = el('div', { class: 'thumb' });
    if (e.preview) {
      thumb.append(previewImg(e.id, size, { loading: 'lazy', alt: '' }, () => icon(e)));
    } else {
      thumb.append(icon(e));
    }
    return tag(el('div', { class: 'card', title: e.name, onclick: () => run(openEntry)(e) },
      thumb, checkbox(e), nameLink(e)), e);
  }

  function drawEntries() {
    const v = $('view');
    const all = sorted();
    if (!all.length) {
      v.replaceChildren(el('div', { class: 'empty', text: state.where.kind === 'album'
        ? 'This album is empty. Select photos in a folder and use “Add to album”.'
        : 'This folder is empty.' }));
      return;
    }
    const items = all.slice(0, state.limit);
    let box;
    if (state.view === 'list') box = el('div', { class: 'list' }, ...items.map(listRow));
    else if (state.view === 'table') box = table(items);
    else {
      const size = state.view === 'large' ? 1024 : 512;
      box = el('div', { class: 'grid ' + state.view }, ...items.map((e) => card(e, size)));
    }
    v.replaceChildren(box);
    if (all.length > items.length) {
      v.append(el('button', { type: 'button', class: 'more',
        text: 'Show more (' + (all.length - items.length) + ' hidden)',
        onclick: () => {
          state.limit += PAGE;
          drawEntries();
          drawToolbar();
        } }));
    }
  }

  // Checkboxes and highlights follow the selection without a redraw, so the
  // scroll position stays.
  function drawSelection() {
    for (const n of $('view').querySelectorAll('[data-path]')) {
      const on = state.sel.has(n.dataset.path);
      n.classList.toggle('sel', on);
      const cb = n.querySelector('input[type=checkbox]');
      if (cb) cb.checked = on;
    }
    drawToolbar();
  }

  function drawCur() {
    for (const n of $('view').querySelectorAll('[data-path]')) {
      n.classList.toggle('cur-entry', !!state.cur && n.dataset.path === state.cur.path);
    }
  }

  function selected() {
    return state.entries.filter((e) => state.sel.has(e.path));
  }

  function drawToolbar() {
    const s = selected();
    const n = s.length;
    const anyRO = s.some((e) => e.ro);
    const inAlbum = state.where.kind === 'album';
    $('bCopy').disabled = n === 0;
    $('bMove').disabled = n === 0 || anyRO;
    $('bDelete').disabled = n === 0 || anyRO;
    $('bRename').disabled = n !== 1 || anyRO;
    $('bAddAlbum').disabled = !s.some((e) => !e.dir);
    $('bMkdir').hidden = inAlbum;
    $('bMkdir').disabled = state.ro;
    $('bUpload').hidden = inAlbum;
    $('bUpload').disabled = state.ro;
    $('bRemAlbum').hidden = !inAlbum;
    $('bRemAlbum').disabled = n === 0;
    $('albumBtns').hidden = !inAlbum;
    $('selAll').checked = n > 0 && n >= Math.min(state.entries.length, state.limit);
    $('selInfo').textContent = n ? n + ' selected' : '';
    $('sort').value = state.sortKey;
    for (const b of $('views').querySelectorAll('button')) {
      b.classList.toggle('on', b.dataset.v === state.view);
    }
    $('bPane').classList.toggle('on', state.pane);
  }

  // ---- opening entries and the viewer pane ----

  async function openEntry(e) {
    if (e.dir) return openDir(e.path);
    state.cur = e;
    drawCur();
    if (state.pane) drawPane();
    else window.open(fileURL(e.path), '_blank', 'noopener');
  }

  function showPane(on) {
    state.pane = on;
    store('pane', on ? '1' : '0');
    $('pane').hidden = !on;
    $('split').hidden = !on;
    $('pane').style.width = state.paneW + 'px';
    if (on) drawPane();
    drawToolbar();
  }

  const INLINE_IMAGES = ['image/jpeg', 'image/png', 'image/gif', 'image/webp', 'image/bmp'];

  function drawPane() {
    const e = state.cur;
    const body = $('pBody');
    for (const id of ['pOpen', 'pDl']) $(id).removeAttribute('href');
    if (!e) {
      $('pName').textContent = '';
      $('pName').removeAttribute('title');
      $('pInfo').textContent = '';
      body.replaceChildren(el('div', { class: 'empty', text: 'Click a file to view it here.' }));
      return;
    }
    const url = fileURL(e.path);
    const m = e.mime || '';
    $('pName').textContent = e.name;
    $('pName').title = e.name;
    $('pOpen').href = url;
    $('pDl').href = url + '&dl=1';
    let shownNode;
    if (m.startsWith('video/')) shownNode = el('video', { src: url, controls: true, preload: 'metadata' });
    else if (m.startsWith('audio/')) shownNode = el('audio', { src: url, controls: true, preload: 'metadata' });
    else if (m === 'application/pdf') shownNode = el('iframe', { src: url, title: e.name });
    else if (e.text) shownNode = el('iframe', { src: url, sandbox: '', title: e.name });
    else if (e.preview) {
      shownNode = previewImg(e.id, 1024, { alt: e.name }, () => el('div', { class: 'empty',
        text: 'The preview is not ready yet. Use Open or Download.' }));
    }
    else if (INLINE_IMAGES.includes(m)) shownNode = el('img', { src: url, alt: e.name });
    else shownNode = el('div', { class: 'empty', text: 'No preview for this file type. Use Download.' });
    body.replaceChildren(shownNode);
    $('pInfo').textContent = [fmtSize(e.size), fmtDate(e.mtime), e.path, e.owner ? 'owner ' + e.owner : '']
      .filter(Boolean).join(' · ');
  }

  // Steps through the files of the current order, wrapping at both ends.
  function step(d) {
    const all = sorted();
    const files = all.filter((e) => !e.dir);
    if (!files.length) return;
    const i = state.cur ? files.findIndex((e) => e.path === state.cur.path) : -1;
    const next = i < 0 ? files[d > 0 ? 0 : files.length - 1] : files[(i + d + files.length) % files.length];
    const pos = all.indexOf(next);
    if (pos >= state.limit) {
      state.limit = Math.ceil((pos + 1) / PAGE) * PAGE;
      drawEntries();
      drawToolbar();
    }
    state.cur = next;
    drawCur();
    drawPane();
    const node = [...$('view').querySelectorAll('[data-path]')].find((n) => n.dataset.path === next.path);
    if (node) node.scrollIntoView({ block: 'nearest' });
  }

  function dragSplit(ev) {
    const split = $('split');
    split.setPointerCapture(ev.pointerId);
    split.classList.add('drag');
    const move = (e) => {
      const w = Math.max(240, Math.min(window.innerWidth - e.clientX, window.innerWidth * 0.75));
      state.paneW = Math.round(w);
      $('pane').style.width = state.paneW + 'px';
    };
    const up = () => {
      split.classList.remove('drag');
      split.removeEventListener('pointermove', move);
      split.removeEventListener('pointerup', up);
      split.removeEventListener('pointercancel', up);
      store('paneW', String(state.paneW));
    };
    split.addEventListener('pointermove', move);
    split.addEventListener('pointerup', up);
    split.addEventListener('pointercancel', up);
    ev.preventDefault();
  }

  // ---- operations ----

  async function op(body) {
    const j = await req('api/op', body);
    const failed = j.results.filter((r) => !r.ok);
    if (failed.length) {
      let text = failed.slice(0, 3).map((r) => lastElem(r.path) + ': ' + r.error).join('\n');
      if (failed.length > 3) text += ' (+' + (failed.length - 3) + ' more)';
      toast(text, true);
    } else {
      toast('Done');
    }
    await afterChange();
  }

  async function copyMove(kind) {
    const items = [...state.sel];
    const dest = await pickFolder(kind === 'copy' ? 'Copy to' : 'Move to');
    if (dest === null) return;
    await op({ op: kind, items, dest });
  }

  async function rename() {
    const [e] = selected();
    if (!e) return;
    const name = await ask('New name', e.name);
    if (name === null) return;
    const n = name.trim();
    if (!n || n === e.name) return;
    await op({ op: 'rename', items: [e.path], name: n });
  }

  async function remove() {
    const items = [...state.sel];
    if (!items.length) return;
    const text = 'Move ' + items.length + ' item' + (items.length > 1 ? 's' : '') + ' to the trash?';
    if (!(await confirmBox('Delete', text, 'Delete'))) return;
    await op({ op: 'delete', items });
  }

  async function mkdir() {
    const name = await ask('Folder name', '');
    if (name === null || !name.trim()) return;
    await op({ op: 'mkdir', dest: state.where.path, name: name.trim() });
  }

  async function createAlbum() {
    const name = await ask('Album name', '');
    if (name === null || !name.trim()) return null;
    const j = await req('api/albumop', { op: 'create', name: name.trim() });
    return j.id;
  }

  async function addToAlbum() {
    const items = selected().filter((e) => !e.dir).map((e) => e.path);
    if (!items.length) return;
    await loadAlbums();
    let chosen = null;
    const rows = state.albums.map((a) => {
      const r = el('div', { class: 'pick', tabindex: '0' }, el('span', { text: a.name + ' ' }),
        el('span', { class: 'muted', text: '(' + a.count + ')' }));
      r.addEventListener('click', () => {
        chosen = a.id;
        for (const x of rows) x.classList.toggle('cur', x === r);
      });
      return r;
    });
    const body = rows.length ? rows
      : [el('p', { class: 'muted', text: 'No albums yet. Create one with “New album…”.' })];
    const v = await modal('Add to album', body,
      [{ label: 'Cancel' }, { label: 'New album…', value: 'new' }, { label: 'Add', value: 'add', primary: true }]);
    if (v === 'new') chosen = await createAlbum();
    else if (v !== 'add') return;
    if (chosen === null) return;
    const j = await req('api/albumop', { op: 'add', id: chosen, items });
    let text = 'Added ' + j.added + ' to the album';
    if (j.skipped) text += ', ' + j.skipped + ' skipped';
    toast(text);
    await loadAlbums();
  }

  async function removeFromAlbum() {
    const ids = selected().map((e) => e.id);
    if (!ids.length || state.where.kind !== 'album') return;
    await req('api/albumop', { op: 'remove', id: state.where.id, ids });
    toast('Removed from the album (the files are untouched)');
    await afterChange();
  }

  async function renameAlbum() {
    if (state.where.kind !== 'album') return;
    const name = await ask('Album name', state.where.name);
    if (name === null) return;
    const n = name.trim();
    if (!n || n === state.where.name) return;
    await req('api/albumop', { op: 'rename', id: state.where.id, name: n });
    await afterChange();
  }

  async function deleteAlbum() {
    if (state.where.kind !== 'album') return;
    const text = 'Delete the album “' + state.where.name + '”? The photos themselves stay where they are.';
    if (!(await confirmBox('Delete album', text, 'Delete'))) return;
    await req('api/albumop', { op: 'delete', id: state.where.id });
    await loadAlbums();
    await openDir('');
  }

  async function newAlbum() {
    const id = await createAlbum();
    if (id === null) return;
    await loadAlbums();
    await openAlbum(id);
  }

  // ---- uploads ----

  // A file up to SINGLE_MAX bytes goes as one PUT; a larger one in numbered
  // chunks of CHUNK bytes through a transfer the server joins as they come,
  // named after the target and the file, so a later try finds the chunks
  // already there (PROPFIND) and sends only the rest. Both go to the
  // clients' own upload routes below the web prefix; a replaced file goes to
  // the trash there. Without a confirmed replace, If-None-Match: * keeps a
  // file that appeared meanwhile.
  const SINGLE_MAX = 10000000;
  const CHUNK = 10 * 1024 * 1024;
  const PARALLEL = 4;
  const uploads = [];   // every item the panel shows
  let pumping = false;  // an item is being sent
  let batch = null;     // {start, base}: when the running batch began and the bytes sent before it

  const davPath = (p) => p.split('/').map(enc).join('/');
  const fileDav = (p) => base + '/dav/files/' + enc(state.user) + '/' + davPath(p);
  const transferDav = (t) => base + '/dav/uploads/' + enc(state.user) + '/' + t;

  // A name for the transfer of `file` to `path`: the same for the same
  // file and target, so that a new try resumes it.
  function transferName(path, file) {
    const bytes = new TextEncoder().encode([path, file.size, file.lastModified].join('\n'));
    let a = 0x811c9dc5, b = 0xcbf29ce4;
    for (const c of bytes) {
      a = Math.imul(a ^ c, 16777619) >>> 0;
      b = Math.imul(b ^ c ^ (a >>> 24), 0x5bd1e995) >>> 0;
    }
    return 'web-' + a.toString(16).padStart(8, '0') + b.toString(16).padStart(8, '0');
  }

  class Stop extends Error {}  // the request did not complete: 'interrupted' or 'cancelled'

  // One request to the upload routes with the session's token. Resolves
  // with the finished request whatever its status; a network failure or an
  // abort rejects with a Stop.
  function send(it, method, url, headers, body, onprogress) {
    return new Promise((resolve, reject) => {
      const x = new XMLHttpRequest();
      x.open(method, url);
      x.setRequestHeader('X-CSRF-Token', state.csrf);
      for (const [k, v] of Object.entries(headers || {})) x.setRequestHeader(k, v);
      if (onprogress) x.upload.onprogress = (ev) => onprogress(ev.loaded);
      x.onloadend = () => it.xhrs.delete(x);
      x.onload = () => {
        if (x.status === 401) {
          location.reload();
          reject(new Error('Session expired'));
        } else {
          resolve(x);
        }
      };
      x.onerror = () => reject(new Stop('interrupted'));
      x.onabort = () => reject(new Stop('cancelled'));
      it.xhrs.add(x);
      x.send(body === undefined ? null : body);
    });
  }

  function refusal(x) {
    const why = {
      403: 'This folder is read-only',
      404: 'Not found',
      405: 'A folder has this name',
      409: 'The folder no longer exists',
      412: 'A file of this name exists now',
      413: 'The file is too large',
      503: 'The server is busy, try again',
      507: 'Not enough space',
    }[x.status];
    const e = new Error(why || 'Upload failed (HTTP ' + x.status + ')');
    // Trying again can only help where the server, not the target, was the obstacle.
    e.retryable = x.status >= 500;
    return e;
  }

  function preconditions(it) {
    const h = {};
    if (!it.replace) h['If-None-Match'] = '*';
    if (it.file.lastModified > 0) h['X-OC-Mtime'] = String(Math.floor(it.file.lastModified / 1000));
    return h;
  }

  async function sendWhole(it) {
    const x = await send(it, 'PUT', fileDav(it.path), preconditions(it), it.file,
      (n) => progress(it, n));
    if (x.status !== 201 && x.status !== 204) throw refusal(x);
  }

  // The chunks of a transfer that are there, by number, with their sizes.
  async function chunksThere(it, url) {
    const x = await send(it, 'PROPFIND', url, { Depth: '1' });
    if (x.status !== 207) throw refusal(x);
    const have = new Map();
    const doc = new DOMParser().parseFromString(x.responseText, 'application/xml');
    for (const r of doc.getElementsByTagNameNS('DAV:', 'response')) {
      const href = r.getElementsByTagNameNS('DAV:', 'href')[0];
      const len = r.getElementsByTagNameNS('DAV:', 'getcontentlength')[0];
      if (!href || !len) continue;
      const name = decodeURIComponent(lastElem(href.textContent.replace(/\/$/, '')));
      if (/^[0-9]+$/.test(name)) have.set(Number(name), Number(len.textContent));
    }
    return have;
  }

  async function sendChunked(it) {
    const url = transferDav(it.transfer);
    // Making a transfer that exists keeps its chunks.
    const mk = await send(it, 'MKCOL', url);
    if (mk.status !== 201) throw refusal(mk);
    const have = await chunksThere(it, url);
    const size = it.file.size;
    const count = Math.max(1, Math.ceil(size / CHUNK));
    const len = (i) => Math.min(size, i * CHUNK) - (i - 1) * CHUNK;
    const todo = [];
    for (let i = 1; i <= count; i++) if (have.get(i) !== len(i)) todo.push(i);
    it.resumed = size - todo.reduce((a, i) => a + len(i), 0);
    progress(it, 0);
    // PARALLEL chunks on their way at once (one request's read of the file
    // and its copy through the browser's network stack would leave the
    // disk and the server waiting; two of the browser's six connections
    // to this origin stay for the page). A chunk that fails lets the
    // others finish, so a new try has less to send.
    const going = new Map();  // chunk number -> bytes of it sent
    let whole = 0;            // bytes of the chunks done in this try
    let failure = null;
    const worker = async () => {
      while (!failure && todo.length) {
        const i = todo.shift();
        const from = (i - 1) * CHUNK;
        going.set(i, 0);
        try {
          const x = await send(it, 'PUT', url + '/' + i, {}, it.file.slice(from, from + len(i)), (n) => {
            going.set(i, n);
            progress(it, whole + [...going.values()].reduce((a, b) => a + b, 0));
          });
          if (x.status !== 201) throw refusal(x);
          whole += len(i);
        } catch (e) {
          if (!failure || (failure instanceof Stop && !(e instanceof Stop))) failure = e;
        } finally {
          going.delete(i);
        }
      }
    };
    await Promise.all(Array.from({ length: Math.min(PARALLEL, todo.length) }, worker));
    if (failure) throw failure;
    const headers = preconditions(it);
    headers.Destination = location.origin + fileDav(it.path);
    headers['OC-Total-Length'] = String(size);
    const mv = await send(it, 'MOVE', url + '/.file', headers);
    if (mv.status === 201 || mv.status === 204) return;
    // A target that refuses the file: the chunks are of no further use.
    if (mv.status < 500) send(it, 'DELETE', url).catch(() => {});
    throw refusal(mv);
  }

  // `n` bytes of the item's own sending went; the bars follow.
  function progress(it, n) {
    it.sent = Math.min(it.file.size, (it.resumed || 0) + n);
    drawItem(it);
    drawTotal();
  }

  async function pump() {
    if (pumping) return;
    pumping = true;
    let changed = false;
    for (let it; (it = uploads.find((u) => u.status === 'queued'));) {
      it.status = 'sending';
      it.error = '';
      it.sent = 0;
      it.resumed = 0;
      drawItem(it);
      drawTotal();
      try {
        if (it.file.size > SINGLE_MAX) await sendChunked(it);
        else await sendWhole(it);
        it.status = 'done';
        it.sent = it.file.size;
        changed = true;
      } catch (e) {
        if (it.status === 'cancelled') {
          // Cancel took it already.
        } else if (e instanceof Stop) {
          it.status = e.message;
        } else {
          it.status = 'failed';
          it.error = e.message || String(e);
          it.retryable = !!e.retryable;
        }
      }
      drawItem(it);
      drawTotal();
    }
    pumping = false;
    batch = null;
    drawTotal();
    if (changed) await run(afterChange)();
  }

  function cancel(it) {
    if (it.status !== 'queued' && it.status !== 'sending' && it.status !== 'interrupted') return;
    const wasSending = it.status === 'sending';
    it.status = 'cancelled';
    for (const x of [...it.xhrs]) x.abort();
    // An abandoned transfer goes at once, not after a day.
    if (it.transfer && (wasSending || it.sent > 0)) {
      send({ xhrs: new Set() }, 'DELETE', transferDav(it.transfer)).catch(() => {});
    }
    drawItem(it);
    drawTotal();
  }

  function retry(it) {
    it.status = 'queued';
    drawItem(it);
    startBatch();
    pump();
  }

  function startBatch() {
    if (!batch) {
      batch = { start: performance.now(), base: 0 };
      batch.base = uploads.filter((u) => u.status === 'sending' || u.status === 'queued')
        .reduce((a, u) => a + (u.resumed || 0), 0);
    }
  }

  function panel() {
    let p = $('uploads');
    if (p) return p;
    p = el('section', { id: 'uploads', 'aria-label': 'Uploads' },
      el('div', { class: 'up-head' }, el('b', { id: 'upTitle' }), el('span', { class: 'spacer' }),
        el('button', { id: 'upCancel', type: 'button', class: 'ghost small', text: 'Cancel all',
          onclick: () => { for (const u of uploads) cancel(u); } }),
        el('button', { id: 'upClose', type: 'button', class: 'ghost small', text: '×', title: 'Close',
          onclick: () => {
            for (let i = uploads.length - 1; i >= 0; i--) {
              if (!['queued', 'sending'].includes(uploads[i].status)) uploads.splice(i, 1);
            }
            $('upList').replaceChildren(...uploads.map((u) => u.row));
            p.hidden = uploads.length === 0;
          } })),
      el('div', { class: 'bar', id: 'upBar', role: 'progressbar', 'aria-valuemin': '0',
        'aria-valuemax': '100', 'aria-valuenow': '0' }, el('span')),
      el('div', { class: 'up-info', id: 'upInfo' }),
      el('ul', { id: 'upList' }));
    document.body.append(p);
    return p;
  }

  const STATUS_TEXT = {
    queued: 'Waiting', done: 'Done', cancelled: 'Cancelled', interrupted: 'Interrupted',
  };

  function drawItem(it) {
    if (!it.row) {
      it.bar = el('span');
      it.info = el('span', { class: 'up-state' });
      it.btn = el('button', { type: 'button', class: 'ghost mini' });
      it.btn.addEventListener('click', () => (it.status === 'interrupted' || it.status === 'failed'
        ? retry(it) : cancel(it)));
      it.row = el('li', { class: 'up-item' },
        el('div', { class: 'up-line' }, el('span', { class: 'up-name', text: it.name, title: it.path }),
          it.info, it.btn),
        el('div', { class: 'bar', role: 'progressbar' }, it.bar));
      $('upList').append(it.row);
    }
    const size = it.file.size;
    const pct = size ? (100 * it.sent) / size : (it.status === 'done' ? 100 : 0);
    it.bar.style.width = pct.toFixed(1) + '%';
    it.row.lastChild.setAttribute('aria-valuenow', String(Math.floor(pct)));
    it.row.className = 'up-item ' + it.status;
    it.info.textContent = it.status === 'sending' ? fmtSize(it.sent) + ' of ' + fmtSize(size)
      : it.status === 'failed' ? it.error : STATUS_TEXT[it.status] || '';
    it.info.title = it.info.textContent;
    const again = it.status === 'interrupted' || (it.status === 'failed' && it.retryable);
    it.btn.hidden = !again && it.status !== 'queued' && it.status !== 'sending';
    it.btn.textContent = again ? 'Retry' : '×';
    it.btn.title = again ? 'Send again; what arrived already is kept' : 'Cancel';
  }

  function fmtLeft(s) {
    if (s < 60) return 'about ' + Math.max(1, Math.round(s)) + ' s left';
    if (s < 3600) return 'about ' + Math.round(s / 60) + ' min left';
    return 'about ' + (s / 3600).toFixed(1) + ' h left';
  }

  function drawTotal() {
    const live = uploads.filter((u) => u.status !== 'cancelled');
    const total = live.reduce((a, u) => a + u.file.size, 0);
    const sent = live.reduce((a, u) => a + (u.status === 'done' ? u.file.size : u.sent || 0), 0);
    const pct = total ? (100 * sent) / total : 100;
    const bar = $('upBar');
    bar.firstChild.style.width = pct.toFixed(1) + '%';
    bar.setAttribute('aria-valuenow', String(Math.floor(pct)));
    const running = uploads.filter((u) => u.status === 'queued' || u.status === 'sending').length;
    const done = uploads.filter((u) => u.status === 'done').length;
    const bad = uploads.filter((u) => u.status === 'failed' || u.status === 'interrupted').length;
    $('upTitle').textContent = running
      ? 'Uploading ' + Math.min(done + 1, done + running) + ' of ' + (done + running)
      : done + ' uploaded' + (bad ? ', ' + bad + ' not' : '');
    let info = fmtSize(sent) + ' of ' + fmtSize(total);
    if (running && batch) {
      const secs = (performance.now() - batch.start) / 1000;
      const rate = (sent - batch.base) / Math.max(secs, 0.001);
      if (secs > 0.5 && rate > 0) info += ' · ' + fmtLeft((total - sent) / rate);
    }
    $('upInfo').textContent = info;
    $('upCancel').hidden = !running;
    $('upClose').hidden = !!running;
  }

  // Sends `files` into the folder `dir` (a path of the user's view); names
  // there already are replaced only when the user says so.
  async function uploadFiles(files, dir) {
    files = [...files].filter((f) => f && f.name);
    if (!files.length) return;
    const listing = dir === state.where.path && state.where.kind === 'dir'
      ? { readonly: state.ro, entries: state.entries }
      : await req('api/list?path=' + enc(dir));
    if (listing.readonly) throw new Error('This folder is read-only');
    const taken = new Map(listing.entries.map((e) => [e.name, e]));
    const clash = files.filter((f) => taken.has(f.name) && !taken.get(f.name).dir);
    let replace = false;
    if (clash.length) {
      const names = clash.slice(0, 5).map((f) => f.name).join(', ') +
        (clash.length > 5 ? ' and ' + (clash.length - 5) + ' more' : '');
      const where = dir ? '“' + lastElem(dir) + '”' : 'My files';
      const v = await modal(clash.length > 1 ? 'Replace files?' : 'Replace file?',
        [el('p', { text: (clash.length > 1 ? 'These names exist' : 'This name exists') + ' in ' +
          where + ': ' + names + '.' }),
        el('p', { class: 'muted', text: 'Replaced files go to the trash.' })],
        [{ label: 'Cancel' }, { label: 'Skip these', value: 'skip' },
          { label: 'Replace', value: 'replace', primary: true }]);
      if (v === undefined) return;
      if (v === 'skip') files = files.filter((f) => !clash.includes(f));
      replace = v === 'replace';
    }
    panel().hidden = false;
    startBatch();
    for (const file of files) {
      const path = dir ? dir + '/' + file.name : file.name;
      const it = { file, name: file.name, path, status: 'queued', sent: 0, resumed: 0, xhrs: new Set(),
        replace: replace && clash.includes(file) };
      if (file.size > SINGLE_MAX) it.transfer = transferName(path, file);
      uploads.push(it);
      drawItem(it);
    }
    drawTotal();
    pump();
  }

  const picker = el('input', { type: 'file', multiple: true, hidden: true, id: 'upPick' });
  document.body.append(picker);
  picker.addEventListener('change', () => {
    const files = [...picker.files];
    picker.value = '';
    run(uploadFiles)(files, state.where.path);
  });
  $('bMkdir').before(el('button', { id: 'bUpload', type: 'button', text: 'Upload',
    title: 'Upload files into this folder (or drop them on the list or a folder)',
    onclick: () => picker.click() }));

  // Drops of files: on the list into the shown folder, on a row of the
  // folder tree into that folder. Elsewhere a dropped file is not opened.
  const hasFiles = (ev) => ev.dataTransfer && [...ev.dataTransfer.types].includes('Files');
  function dropZone(node, target, mark) {
    let timer = 0;
    node.addEventListener('dragover', (ev) => {
      if (!hasFiles(ev)) return;
      const t = target(ev);
      if (t === null) return;
      ev.preventDefault();
      ev.stopPropagation();
      ev.dataTransfer.dropEffect = 'copy';
      mark(ev, true);
      clearTimeout(timer);
      timer = setTimeout(() => mark(ev, false), 150);
    });
    node.addEventListener('drop', (ev) => {
      if (!hasFiles(ev)) return;
      const t = target(ev);
      if (t === null) return;
      ev.preventDefault();
      ev.stopPropagation();
      mark(ev, false);
      run(uploadFiles)(ev.dataTransfer.files, t);
    });
  }
  dropZone($('main'), () => (state.where.kind === 'dir' && !state.ro ? state.where.path : null),
    (ev, on) => $('view').classList.toggle('drop', on));
  let treeMark = null;
  dropZone($('tree'), (ev) => {
    const row = ev.target.closest && ev.target.closest('.trow');
    return row ? row.dataset.path : null;
  }, (ev, on) => {
    if (treeMark) treeMark.classList.remove('drop');
    treeMark = on ? ev.target.closest('.trow') : null;
    if (treeMark) treeMark.classList.add('drop');
  });
  for (const kind of ['dragover', 'drop']) {
    window.addEventListener(kind, (ev) => { if (hasFiles(ev)) ev.preventDefault(); });
  }

  // ---- wiring ----

  $('bCopy').addEventListener('click', run(() => copyMove('copy')));
  $('bMove').addEventListener('click', run(() => copyMove('move')));
  $('bRename').addEventListener('click', run(rename));
  $('bDelete').addEventListener('click', run(remove));
  $('bMkdir').addEventListener('click', run(mkdir));
  $('bAddAlbum').addEventListener('click', run(addToAlbum));
  $('bRemAlbum').addEventListener('click', run(removeFromAlbum));
  $('bAlbRename').addEventListener('click', run(renameAlbum));
  $('bAlbDelete').addEventListener('click', run(deleteAlbum));
  $('newAlbum').addEventListener('click', run(newAlbum));
  $('selAll').addEventListener('change', (ev) => {
    if (ev.target.checked) for (const e of sorted().slice(0, state.limit)) state.sel.add(e.path);
    else state.sel.clear();
    drawSelection();
  });
  $('sort').addEventListener('change', (ev) => {
    state.sortKey = ev.target.value;
    state.sortDir = 1;
    store('sort', state.sortKey);
    drawEntries();
    drawToolbar();
  });
  for (const b of $('views').querySelectorAll('button')) {
    b.addEventListener('click', () => {
      state.view = b.dataset.v;
      store('view', state.view);
      drawEntries();
      drawToolbar();
    });
  }
  $('bPane').addEventListener('click', () => showPane(!state.pane));
  $('pClose').addEventListener('click', () => showPane(false));
  $('pPrev').addEventListener('click', () => step(-1));
  $('pNext').addEventListener('click', () => step(1));
  $('split').addEventListener('pointerdown', dragSplit);
  $('logout').addEventListener('click', run(async () => {
    await req('logout', {});
    location.reload();
  }));
  document.addEventListener('keydown', (ev) => {
    if (closeModal) {
      if (ev.key === 'Escape') {
        ev.preventDefault();
        closeModal(undefined);
      }
      return;
    }
    if (ev.key !== 'ArrowLeft' && ev.key !== 'ArrowRight') return;
    if (!state.pane || ev.altKey || ev.ctrlKey || ev.metaKey) return;
    const a = document.activeElement;
    if (a && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA' || a.tagName === 'SELECT' ||
      a.isContentEditable || a.closest('.tree'))) return;
    ev.preventDefault();
    step(ev.key === 'ArrowRight' ? 1 : -1);
  });

  run(async () => {
    const me = await req('api/me');
    state.csrf = me.csrf;
    state.user = me.user;
    $('who').textContent = me.user;
    showPane(state.pane);
    rebuildTree();
    await loadAlbums();
    await openDir('');
  })();
})();
