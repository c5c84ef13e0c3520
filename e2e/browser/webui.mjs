// The browser file manager in a real browser: sign-in (wrong, then right
// password), the folder tree and the path line, the list of a folder and its
// order, paging of a large folder, sorting, the toolbar rules, rename, move
// and delete checked on the disk, a batch whose items all fail, an album
// made, filled, renamed and deleted, a file named like an HTML tag shown as
// text, the viewer pane with its arrow keys and divider, copy, remembered
// choices, uploads (by the button, dropped on the list and on a folder of
// the tree, a replace into the trash, a cancel, a resumption), a session
// that ends while the page is open, log-out.
// Every page's console and errors are collected: a script error or a policy
// violation fails the run, and so does any dialog the page opens.
//
//   node webui.mjs WEB_URL USER PASSWORD FILES_DIR ARTIFACTS_DIR
//
// Exits non-zero with a message on the first check that fails.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const [webURL, user, password, files, artifacts] = process.argv.slice(2);
if (!artifacts) {
  console.error('usage: node webui.mjs WEB_URL USER PASSWORD FILES_DIR ARTIFACTS_DIR');
  process.exit(2);
}
mkdirSync(artifacts, { recursive: true });

function check(cond, what) {
  if (!cond) throw new Error(what);
}

const HOSTILE = '<img src=x onerror=alert(1)>.txt';
const executablePath = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
const browser = await chromium.launch({ executablePath, args: ['--no-sandbox'] });
const problems = [];

async function openPage(colorScheme) {
  const context = await browser.newContext({ colorScheme, viewport: { width: 1280, height: 760 } });
  const page = await context.newPage();
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') problems.push(`${colorScheme}: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`${colorScheme}: ${e}`));
  page.on('response', (r) => {
    if (r.status() >= 400) problems.push(`${colorScheme}: ${r.status()} for ${r.url()}`);
  });
  page.on('dialog', (d) => {
    problems.push(`${colorScheme}: a ${d.type()} dialog opened: ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  return { context, page };
}

async function submitLogin(page, pw) {
  await page.fill('input[name=user]', user);
  await page.fill('input[name=password]', pw);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('button[type=submit]')]);
}

// Waits until fn() (run in the test) gives a value that ok() accepts; the
// last value is named in the failure.
async function until(what, fn, ok) {
  let last;
  for (let i = 0; i < 100; i++) {
    last = await fn();
    if (ok(last)) return last;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${what}: got ${JSON.stringify(last)}`);
}

// The same, for what takes longer (uploads of tens of megabytes).
async function untilLong(what, fn, ok) {
  let last;
  for (let i = 0; i < 600; i++) {
    last = await fn();
    if (ok(last)) return last;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${what}: got ${JSON.stringify(last)}`);
}

// The bytes of the test files built in the page, made the same way here.
const pattern = (n, seed) => {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (i * 7 + (i >> 13) + seed) & 255;
  return b;
};
const PATTERN_IN_PAGE = '(n, seed) => { const b = new Uint8Array(n); ' +
  'for (let i = 0; i < n; i++) b[i] = (i * 7 + (i >> 13) + seed) & 255; return b; }';

// Drops a file of `size` pattern bytes named `name` on the element `sel`,
// as a drag from the desktop does.
async function dropFile(page, sel, name, size, seed) {
  await page.evaluate(([sel, name, size, seed, make]) => {
    const bytes = (0, eval)(make)(size, seed);
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], name, { type: 'application/octet-stream' }));
    const target = document.querySelector(sel);
    for (const kind of ['dragenter', 'dragover', 'drop']) {
      target.dispatchEvent(new DragEvent(kind, { dataTransfer: dt, bubbles: true, cancelable: true }));
    }
  }, [sel, name, size, seed, PATTERN_IN_PAGE]);
}

// The states of the upload panel's items, "name:state" each.
const uploadStates = (page) => page.$$eval('#upList .up-item', (ls) => ls.map((l) =>
  l.querySelector('.up-name').textContent + ':' + l.className.replace('up-item ', '')));

const sameBytes = (path, want) => existsSync(path) && readFileSync(path).equals(want);

const names = (page) => page.$$eval('#view [data-path]', (ns) => ns.map((n) => n.querySelector('a.name').textContent));
const same = (want) => (got) => JSON.stringify(got) === JSON.stringify(want);
const text = (page, sel) => page.locator(sel).innerText();

async function showsNames(page, want, what) {
  await until(what, () => names(page), same(want));
}

async function crumbsAre(page, want) {
  await until('path line', () => text(page, '#crumbs'), (t) => t === want);
}

const row = (page, path) => page.locator(`#view [data-path="${path}"]`);

// The images of the shown entries: [entry path, icon path, class, alt,
// aria-hidden, loaded] each, in the order shown.
const imagesOf = (page) => page.$$eval('#view img', (is) => is.map((i) => {
  const entry = i.closest('[data-path]');
  return [entry ? entry.dataset.path : null, new URL(i.src).pathname, i.className, i.getAttribute('alt'),
    i.getAttribute('aria-hidden'), i.complete && i.naturalWidth > 0];
}));
// What imagesOf gives for entries shown with file-type icons: [path, type] each.
const typeIcons = (entries) => entries.map(([p, type]) =>
  [p, `${new URL(webURL).pathname}/filetypes/${type}.svg`, 'ftype', '', 'true', true]);

async function selectOnly(page, ...paths) {
  // "Select all shown" clears the whole selection when it is checked.
  if (await text(page, '#selInfo')) {
    if (!(await page.locator('#selAll').isChecked())) await page.click('#selAll');
    await page.click('#selAll');
  }
  for (const p of paths) await row(page, p).locator('input[type=checkbox]').check();
}

async function toastSays(page, want) {
  await until('message', () => page.locator('#toast:not([hidden])').innerText().catch(() => ''),
    (t) => t === want);
}

const dialogInput = '#modal .dialog input[type=text]';
const dialogOK = '#modal .dialog button.primary';

async function signedIn(colorScheme) {
  const { context, page } = await openPage(colorScheme);
  await page.goto(webURL);
  await submitLogin(page, password);
  await until('user name', () => text(page, '#who'), (t) => t === user);
  return { context, page };
}

try {
  // ---- sign-in ----
  const { context, page } = await openPage('light');
  let response = await page.goto(webURL);
  check(response.status() === 200, `page gave ${response.status()}`);
  check(await page.locator('script').count() === 0, 'the login form loads a script');
  await submitLogin(page, password + '-wrong');
  check(page.url().includes('?e='), `wrong password led to ${page.url()}`);
  check(await text(page, 'p.flash') === 'Wrong user name or password', 'no message for a wrong password');
  check(await page.locator('#layout').count() === 0, 'a wrong password shows the file manager');
  await page.screenshot({ path: join(artifacts, 'login-light.png') });
  await submitLogin(page, password);
  await until('user name', () => text(page, '#who'), (t) => t === user);

  // ---- the root: folders first, then files by lower-cased name ----
  const root = ['docs', 'many', 'photos', HOSTILE, 'a.txt', 'b.txt', 'c.txt', 'd.txt', 'zeros.bin'];
  await showsNames(page, root, 'root in the default view');
  check(await page.locator('#views button.on').getAttribute('data-v') === 'small', 'default view is not small');
  // Without previews, the cards show the file-type icons: folders, text and
  // the generic file.
  const rootTypes = root.map((p) => [p, p.endsWith('.txt') ? 'text' : p.includes('.') ? 'file' : 'folder']);
  await until('file-type icons of the cards', () => imagesOf(page), same(typeIcons(rootTypes)));
  check(await page.locator('#view .card .thumb img.ftype').count() === root.length, 'icons outside the cards');
  await page.click('#views button[data-v=list]');
  await showsNames(page, root, 'root in the list view');
  await crumbsAre(page, 'My files');
  check(await row(page, 'zeros.bin').locator('.size').innerText() === '4.9 KiB', 'size of a 5000-byte file');
  check(await row(page, 'docs').locator('.size').innerText() === '', 'a folder shows a size in the list');

  // The hostile name is text: no element made from it, no dialog. The only
  // images are the rows' decorative file-type icons.
  check(await row(page, HOSTILE).locator('a.name').innerText() === HOSTILE, 'hostile name not shown as text');
  await until('file-type icons of the list', () => imagesOf(page), same(typeIcons(rootTypes)));
  check(await page.locator('#view .row .icon img.ftype').count() === root.length, 'icons outside the rows');

  // ---- tree and path line ----
  await until('tree', () => page.locator('#tree .trow').allInnerTexts(),
    (t) => t.length === 4 && t[0].includes('My files') && t[1].includes('docs'));
  check(await page.locator('#tree .trow.cur').getAttribute('data-path') === '', 'root row not highlighted');
  await page.click('#tree .trow[data-path="docs"]');
  await crumbsAre(page, 'My files / docs');
  await showsNames(page, ['sub', 'notes.txt'], 'docs');
  await page.click('#tree .trow[data-path="docs/sub"]');
  await crumbsAre(page, 'My files / docs / sub');
  await showsNames(page, ['in', 'deep.txt', 'x1.txt', 'x2.txt', 'x3.txt', 'x4.txt', 'x5.txt'], 'docs/sub');
  check(await page.locator('#tree .trow.cur').getAttribute('data-path') === 'docs/sub', 'tree highlight');
  await page.click('#crumbs a:text-is("docs")');
  await showsNames(page, ['sub', 'notes.txt'], 'docs from the path line');
  await page.click('#view [data-path="docs/sub"] a.name');
  await crumbsAre(page, 'My files / docs / sub');
  await page.click('#crumbs a:text-is("My files")');
  await showsNames(page, root, 'root from the path line');

  // ---- toolbar rules ----
  const state = async () => page.evaluate(() => ['bCopy', 'bMove', 'bRename', 'bDelete', 'bAddAlbum']
    .map((id) => (document.getElementById(id).disabled ? '-' : id)).join(' ') + ' | ' +
    document.getElementById('selInfo').textContent);
  check(await state() === '- - - - - | ', `nothing selected: ${await state()}`);
  await selectOnly(page, 'a.txt');
  check(await state() === 'bCopy bMove bRename bDelete bAddAlbum | 1 selected', `one file: ${await state()}`);
  await selectOnly(page, 'a.txt', 'docs');
  check(await state() === 'bCopy bMove - bDelete bAddAlbum | 2 selected', `file and folder: ${await state()}`);
  await selectOnly(page, 'docs');
  check(await state() === 'bCopy bMove bRename bDelete - | 1 selected', `one folder: ${await state()}`);
  await page.click('#selAll');
  check(await state() === `bCopy bMove - bDelete bAddAlbum | ${root.length} selected`, `all: ${await state()}`);
  await page.click('#selAll');
  check(await state() === '- - - - - | ', `cleared: ${await state()}`);
  check(await page.locator('#bMkdir').isVisible() && !(await page.locator('#bRemAlbum').isVisible()) &&
    !(await page.locator('#albumBtns').isVisible()), 'folder toolbar shows album buttons');

  // ---- viewer pane and arrow keys (wrapping over the files only) ----
  await page.click('#bPane');
  check(await text(page, '#pBody') === 'Click a file to view it here.', 'empty pane text');
  await row(page, 'd.txt').locator('a.name').click();
  await until('pane name', () => text(page, '#pName'), (t) => t === 'd.txt');
  check(await page.locator('#pBody iframe[sandbox=""]').count() === 1, 'text file not in a sandboxed frame');
  check(await row(page, 'd.txt').evaluate((n) => n.classList.contains('cur-entry')), 'current entry not marked');
  for (const [key, want] of [['ArrowRight', 'zeros.bin'], ['ArrowRight', HOSTILE], ['ArrowLeft', 'zeros.bin']]) {
    await page.keyboard.press(key);
    await until(`pane after ${key}`, () => text(page, '#pName'), (t) => t === want);
  }
  check(await text(page, '#pBody') === 'No preview for this file type. Use Download.', 'binary file pane');
  check((await text(page, '#pInfo')).startsWith('4.9 KiB · ') &&
    (await text(page, '#pInfo')).endsWith(' · zeros.bin'), `pane info ${await text(page, '#pInfo')}`);
  check((await page.locator('#pDl').getAttribute('href')).endsWith('/file?path=zeros.bin&dl=1'), 'download link');
  await page.keyboard.press('ArrowRight');
  await until('pane on the hostile name', () => text(page, '#pName'), (t) => t === HOSTILE);
  // The file's own text in the frame, as text.
  await until('text in the pane', async () => {
    const f = await (await page.$('#pBody iframe')).contentFrame();
    return f ? f.evaluate(() => document.body && document.body.innerText).catch(() => '') : '';
  }, (t) => t === 'hostile\n' || t === 'hostile');
  await page.screenshot({ path: join(artifacts, 'main-light.png') });

  // ---- rename, move, delete: the disk follows ----
  await selectOnly(page, 'a.txt');
  await page.click('#bRename');
  check(await page.locator(dialogInput).inputValue() === 'a.txt', 'rename starts with the current name');
  await page.fill(dialogInput, '  renamed.txt ');
  await page.click(dialogOK);
  await toastSays(page, 'Done');
  await showsNames(page, ['docs', 'many', 'photos', HOSTILE, 'b.txt', 'c.txt', 'd.txt', 'renamed.txt', 'zeros.bin'],
    'root after rename');
  check(!existsSync(join(files, 'a.txt')) && existsSync(join(files, 'renamed.txt')), 'rename not on the disk');

  await selectOnly(page, 'c.txt');
  await page.click('#bMove');
  await page.click('#modal .trow[data-path="docs"]');
  check(await text(page, '#modal .to') === 'To: docs', 'picker line');
  await page.click(dialogOK);
  await toastSays(page, 'Done');
  check(!existsSync(join(files, 'c.txt')) && existsSync(join(files, 'docs/c.txt')), 'move not on the disk');

  for (const [paths, question] of [[['b.txt'], 'Move 1 item to the trash?'],
    [['d.txt', 'renamed.txt'], 'Move 2 items to the trash?']]) {
    await selectOnly(page, ...paths);
    await page.click('#bDelete');
    check(await text(page, '#modal .dialog p') === question, `delete question for ${paths}`);
    await page.click(dialogOK);
    await toastSays(page, 'Done');
    for (const p of paths) check(!existsSync(join(files, p)), `${p} still on the disk`);
  }
  await showsNames(page, ['docs', 'many', 'photos', HOSTILE, 'zeros.bin'], 'root after delete');

  // A dialog closed with Escape does nothing.
  await selectOnly(page, 'zeros.bin');
  await page.click('#bDelete');
  await page.keyboard.press('Escape');
  check(await page.locator('#modal').isHidden(), 'Escape leaves the dialog open');
  check(existsSync(join(files, 'zeros.bin')), 'Escape deleted the file');

  // A batch whose items all fail: three lines and a count of the rest, and
  // nothing moved.
  await page.click('#tree .trow[data-path="docs/sub"]');
  await page.click('#tree .trow[data-path="docs/sub/in"]');
  await showsNames(page, ['x1.txt', 'x2.txt', 'x3.txt', 'x4.txt', 'x5.txt'], 'docs/sub/in');
  await page.click('#selAll');
  await page.click('#bMove');
  await page.click('#modal .trow[data-path="docs/sub"]');
  await page.click(dialogOK);
  const clash = 'a file or folder with that name already exists there';
  await toastSays(page, [1, 2, 3].map((i) => `x${i}.txt: ${clash}`).join('\n') + ' (+2 more)');
  check(await page.locator('#toast.err').count() === 1, 'failures not shown as an error');
  for (let i = 1; i <= 5; i++) check(existsSync(join(files, `docs/sub/in/x${i}.txt`)), `x${i}.txt moved`);

  // ---- albums ----
  await page.click('#tree .trow[data-path="photos"]');
  await showsNames(page, ['grass.png', 'sky.png'], 'photos');
  await page.click('#selAll');
  await page.click('#bAddAlbum');
  check(await text(page, '#modal .dialog .body') === 'No albums yet. Create one with “New album…”.', 'no-album line');
  await page.click('#modal button:text-is("New album…")');
  await page.fill(dialogInput, ' Trip ');
  await page.click(dialogOK);
  await toastSays(page, 'Added 2 to the album');
  await until('album list', () => page.locator('#albums .alb').allInnerTexts(), (t) => t.length === 1 && /^Trip\s+2$/.test(t[0]));
  await page.click('#albums .alb');
  await crumbsAre(page, 'Albums / Trip');
  await showsNames(page, ['grass.png', 'sky.png'], 'album');
  const visible = async () => page.evaluate(() => ['bMkdir', 'bRemAlbum', 'albumBtns']
    .filter((id) => document.getElementById(id).offsetParent !== null).join(' '));
  check(await visible() === 'bRemAlbum albumBtns', `album toolbar: ${await visible()}`);
  check(await page.locator('#albums .alb.cur').count() === 1, 'shown album not highlighted');
  await selectOnly(page, 'photos/grass.png');
  await page.click('#bRemAlbum');
  await toastSays(page, 'Removed from the album (the files are untouched)');
  await showsNames(page, ['sky.png'], 'album after remove');
  check(existsSync(join(files, 'photos/grass.png')), 'removing from the album touched the file');
  await page.click('#bAlbRename');
  await page.fill(dialogInput, 'Holiday');
  await page.click(dialogOK);
  await crumbsAre(page, 'Albums / Holiday');
  await page.click('#bAlbDelete');
  check(await text(page, '#modal .dialog p') ===
    'Delete the album “Holiday”? The photos themselves stay where they are.', 'album delete question');
  await page.click(dialogOK);
  await crumbsAre(page, 'My files');
  await until('albums after delete', () => text(page, '#albums'), (t) => t === 'No albums yet');
  check(await visible() === 'bMkdir', `folder toolbar after the album: ${await visible()}`);

  // ---- a folder of 1000: paging and sorting ----
  await page.click('#bPane');
  await page.click('#tree .trow[data-path="many"]');
  await until('first page', () => page.locator('#view [data-path]').count(), (n) => n === 400);
  check(await text(page, '#view button.more') === 'Show more (600 hidden)', 'first show-more label');
  await page.click('#view button.more');
  await until('second page', () => page.locator('#view [data-path]').count(), (n) => n === 800);
  check(await text(page, '#view button.more') === 'Show more (200 hidden)', 'second show-more label');
  await page.click('#views button[data-v=table]');
  await until('file-type icons of the table', () => imagesOf(page),
    (is) => is.length === 800 && is.every((i) => JSON.stringify(i.slice(1)) ===
      JSON.stringify(typeIcons([['', 'text']])[0].slice(1)) && i[0].startsWith('many/f')));
  check(await page.locator('#view td.name .icon img.ftype').count() === 800, 'icons outside the name cells');
  await page.click('#view th:text-is("Name ▲")');
  check((await names(page))[0] === 'f1000.txt', 'descending by name');
  check(await page.locator('#view th:text-is("Name ▼")').count() === 1, 'no descending mark');
  await page.selectOption('#sort', 'size');
  check(await page.locator('#view th:text-is("Size ▲")').count() === 1, 'sort selector not followed');

  // ---- remembered choices ----
  await page.reload();
  await until('view after reload', () => page.locator('#views button.on').getAttribute('data-v'),
    (v) => v === 'table');
  check(await page.locator('#sort').inputValue() === 'size', 'sort not remembered');
  await page.click('#views button[data-v=list]');
  await page.selectOption('#sort', 'name');

  // Copy keeps the original.
  await showsNames(page, ['docs', 'many', 'photos', HOSTILE, 'zeros.bin'], 'root after reload');
  await selectOnly(page, 'zeros.bin');
  await page.click('#bCopy');
  await page.click('#modal .trow[data-path="docs"]');
  await page.click(dialogOK);
  await toastSays(page, 'Done');
  check(existsSync(join(files, 'zeros.bin')) && existsSync(join(files, 'docs/zeros.bin')), 'copy not on the disk');

  // ---- uploads ----
  // Into docs: three files by the button, 30 MB dropped on the list (in
  // chunks, the bars seen moving), a replace that asks first and keeps the
  // old version in the trash, a cancel, and a chunked upload cut off and
  // resumed after a drop on a folder of the tree.
  const trashDir = join(files, '..', 'trash');
  const chunksDir = join(files, '..', 'tmp', 'chunks');
  const trashHolds = (want) => readdirSync(trashDir).some((n) => sameBytes(join(trashDir, n), want));
  await page.click('#tree .trow[data-path="docs"]');
  await showsNames(page, ['sub', 'c.txt', 'notes.txt', 'zeros.bin'], 'docs before uploads');
  const three = [['one.txt', 'first file\n'], ['two.bin', pattern(300000, 1)], ['three.txt', 'third\n']]
    .map(([name, body]) => ({ name, mimeType: 'application/octet-stream', buffer: Buffer.from(body) }));
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#bUpload')]);
  check(chooser.isMultiple(), 'the upload button takes one file only');
  await chooser.setFiles(three);
  await untilLong('three uploads', () => uploadStates(page),
    same(['one.txt:done', 'two.bin:done', 'three.txt:done']));
  for (const f of three) check(sameBytes(join(files, 'docs', f.name), f.buffer), `${f.name} on the disk`);
  await showsNames(page, ['sub', 'c.txt', 'notes.txt', 'one.txt', 'three.txt', 'two.bin', 'zeros.bin'],
    'docs after the button');

  await page.evaluate(() => {
    window.seenTotal = [];
    const bar = document.getElementById('upBar');
    new MutationObserver(() => window.seenTotal.push(Number(bar.getAttribute('aria-valuenow'))))
      .observe(bar, { attributes: true, attributeFilter: ['aria-valuenow'] });
  });
  const big = pattern(30000000, 3);
  await dropFile(page, '#view', 'big.bin', big.length, 3);
  await untilLong('dropped upload', () => uploadStates(page), (t) => t[3] === 'big.bin:done');
  check(sameBytes(join(files, 'docs/big.bin'), big), 'the dropped 30 MB differ on the disk');
  const seen = await page.evaluate(() => window.seenTotal);
  check(seen.some((v) => v > 0 && v < 100) && seen[seen.length - 1] === 100,
    `total bar did not move: ${seen}`);
  check(await text(page, '#upTitle') === '4 uploaded', `panel title ${await text(page, '#upTitle')}`);
  await page.screenshot({ path: join(artifacts, 'upload-light.png') });
  await page.click('#upClose');
  check(await page.locator('#uploads').isHidden(), 'the panel stays after closing');

  // A name that exists: asked first; Cancel sends nothing, Replace sends the
  // new one and the old one is in the trash.
  const newer = Buffer.from('first file, new version\n');
  for (const answer of ['Cancel', 'Replace']) {
    const [c] = await Promise.all([page.waitForEvent('filechooser'), page.click('#bUpload')]);
    await c.setFiles([{ name: 'one.txt', mimeType: 'text/plain', buffer: newer }]);
    await until('replace question', () => text(page, '#modal .dialog .body p:first-child').catch(() => ''),
      (t) => t === 'This name exists in “docs”: one.txt.');
    await page.click(`#modal button:text-is("${answer}")`);
    if (answer === 'Cancel') {
      check(await page.locator('#uploads').isHidden(), 'a cancelled replace opened the panel');
      check(sameBytes(join(files, 'docs/one.txt'), three[0].buffer), 'a cancelled replace changed the file');
    }
  }
  await untilLong('replace', () => uploadStates(page), same(['one.txt:done']));
  check(sameBytes(join(files, 'docs/one.txt'), newer), 'the replace is not on the disk');
  check(trashHolds(three[0].buffer), 'the replaced version is not in the trash');

  // Cancel while a chunk is on its way (held here): nothing at the target,
  // the transfer gone.
  let release;
  let holding = false;
  const held = new Promise((r) => { release = r; });
  await page.route('**/dav/uploads/**/1', async (route) => {
    holding = true;
    await held;
    await route.continue().catch(() => {});
  });
  await dropFile(page, '#view', 'cancelled.bin', 12000000, 5);
  await untilLong('held chunk', () => holding, (h) => h);
  check((await uploadStates(page)).includes('cancelled.bin:sending'), 'a held upload is not in progress');
  await page.click('#upList .up-item.sending button');
  await until('cancelled', () => uploadStates(page), (t) => t.includes('cancelled.bin:cancelled'));
  release();
  await page.unroute('**/dav/uploads/**/1');
  await untilLong('transfer removed', () => readdirSync(chunksDir).filter((n) => n.startsWith('web-')),
    (t) => t.length === 0);
  check(!existsSync(join(files, 'docs/cancelled.bin')), 'a cancelled upload reached the disk');

  // Cut off in its second chunk (the browser reports that failure: those
  // reports and only those are expected), then resumed: the chunks that
  // arrived are not sent again.
  const before = problems.length;
  let cut = false;
  await page.route('**/dav/uploads/**/2', (route) => {
    if (cut) return route.continue();
    cut = true;
    return route.abort('connectionreset');
  });
  const chunkPuts = [];
  const noteChunk = (r) => { if (r.method() === 'PUT' && /\/dav\/uploads\//.test(r.url())) chunkPuts.push(lastOf(r.url())); };
  const lastOf = (u) => u.slice(u.lastIndexOf('/') + 1);
  page.on('request', noteChunk);
  const resumed = pattern(25000000, 7);
  await until('docs expanded', () => page.locator('#tree .trow[data-path="docs/sub"]').count(), (n) => n === 1);
  await dropFile(page, '#tree .trow[data-path="docs/sub"] .tname', 'resumed.bin', resumed.length, 7);
  await untilLong('interrupted', () => uploadStates(page), (t) => t.includes('resumed.bin:interrupted'));
  check(JSON.stringify(chunkPuts.sort()) === '["1","2","3"]', `chunks before the cut: ${chunkPuts}`);
  check(!existsSync(join(files, 'docs/sub/resumed.bin')), 'an interrupted upload reached the disk');
  chunkPuts.length = 0;
  await page.click('#upList .up-item.interrupted button:text-is("Retry")');
  await untilLong('resumed', () => uploadStates(page), (t) => t.includes('resumed.bin:done'));
  check(JSON.stringify(chunkPuts) === '["2"]', `chunks after resuming: ${chunkPuts}`);
  check(sameBytes(join(files, 'docs/sub/resumed.bin'), resumed), 'the resumed file differs on the disk');
  page.off('request', noteChunk);
  await page.unroute('**/dav/uploads/**/2');
  const reported = problems.splice(before);
  check(reported.every((p) => /ERR_CONNECTION_RESET|ERR_FAILED/.test(p)), `around the cut: ${reported}`);
  await page.click('#upClose');
  check(readdirSync(chunksDir).filter((n) => n.startsWith('web-')).length === 0, 'a transfer was left');

  // An image in the pane is its large preview; the divider's width is kept
  // within three quarters of the window and remembered.
  await page.click('#tree .trow[data-path="photos"]');
  await page.click('#bPane');
  await row(page, 'photos/sky.png').locator('a.name').click();
  await until('image in the pane', () => page.$$eval('#pBody img',
    (is) => is.map((i) => [new URL(i.src).search, i.complete ? i.naturalWidth : 0])),
  (v) => v.length === 1 && /^\?id=\d+&s=1024$/.test(v[0][0]) && v[0][1] > 0);
  const split = await page.locator('#split').boundingBox();
  await page.mouse.move(split.x + 3, split.y + 200);
  await page.mouse.down();
  await page.mouse.move(100, split.y + 200, { steps: 4 });
  await page.mouse.up();
  const paneWidth = () => page.$eval('#pane', (p) => Math.round(p.getBoundingClientRect().width));
  check(await paneWidth() === 960, `pane dragged to ${await paneWidth()}px`);
  await page.reload();
  await until('pane after reload', paneWidth, (w) => w === 960);

  // A session that ends while the page is open: the next request brings
  // back the login form. The browser reports the refused requests; those
  // and only those are expected here.
  const seenBefore = problems.length;
  await context.clearCookies();
  await page.click('#tree .trow[data-path="docs"]');
  await page.waitForSelector('input[name=user]');
  const refused = problems.splice(seenBefore);
  check(refused.length > 0 && refused.every((p) => /\b401\b/.test(p)), `after the session ended: ${refused}`);
  await submitLogin(page, password);
  await until('user name again', () => text(page, '#who'), (t) => t === user);

  // ---- log out ----
  await page.click('#logout');
  await page.waitForSelector('input[name=user]');
  check(await page.locator('#layout').count() === 0, 'still signed in after log-out');
  await context.close();

  // ---- light and dark: the palette follows the browser ----
  const bg = {};
  for (const scheme of ['light', 'dark']) {
    const s = await signedIn(scheme);
    await s.page.click('#views button[data-v=list]');
    await showsNames(s.page, ['docs', 'many', 'photos', HOSTILE, 'zeros.bin'], `${scheme}: root`);
    bg[scheme] = await s.page.$eval('body', (b) => getComputedStyle(b).backgroundColor);
    if (scheme === 'dark') {
      await selectOnly(s.page, 'zeros.bin');
      await s.page.click('#bPane');
      await row(s.page, 'zeros.bin').locator('a.name').click();
      await s.page.screenshot({ path: join(artifacts, 'main-dark.png') });
      // The upload panel in the dark palette, one file done and one going.
      await s.page.click('#bPane');
      await s.page.click('#tree .trow[data-path="docs"]');
      await s.page.route('**/dav/uploads/**/2', () => {});  // never answered: stays in progress
      await s.page.setInputFiles('#upPick', [{ name: 'dark.txt', mimeType: 'text/plain', buffer: Buffer.from('dark\n') }]);
      await untilLong('dark upload', () => uploadStates(s.page), same(['dark.txt:done']));
      await dropFile(s.page, '#view', 'a rather long file name that does not fit the panel.bin', 15000000, 9);
      await untilLong('dark upload in progress', () => s.page.$eval('#upBar', (b) => Number(b.getAttribute('aria-valuenow'))),
        (v) => v > 50);
      await s.page.screenshot({ path: join(artifacts, 'upload-dark.png') });
      await s.page.click('#upCancel');
      await until('dark cancel', () => uploadStates(s.page), (t) => t[1] && t[1].endsWith(':cancelled'));
      await s.page.unroute('**/dav/uploads/**/2');
      await s.page.click('#upClose');
    }
    await s.page.click('#tree .trow[data-path="photos"]');
    await s.page.click('#views button[data-v=small]');
    await showsNames(s.page, ['grass.png', 'sky.png'], `${scheme}: photos`);
    // The thumbnails are the server's previews, decoded by the browser.
    await until(`${scheme}: thumbnails`, () => s.page.$$eval('#view .thumb img',
      (is) => is.map((i) => (i.complete ? i.naturalWidth : 0))), (w) => w.length === 2 && w.every((x) => x > 0));
    await s.page.screenshot({ path: join(artifacts, `grid-${scheme}.png`) });
    await s.context.close();
  }
  check(bg.light === 'rgb(244, 246, 248)', `light background ${bg.light}`);
  check(bg.dark === 'rgb(22, 24, 26)', `dark background ${bg.dark}`);

  check(problems.length === 0, `browser reported: ${problems.join(' | ')}`);
  console.log('webui browser: ok');
} catch (e) {
  console.error(`FAIL: ${e.stack}`);
  if (problems.length) console.error(`browser reported: ${problems.join(' | ')}`);
  process.exitCode = 1;
} finally {
  await browser.close();
}
