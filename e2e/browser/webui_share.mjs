// A read-only share in the browser file manager: signed in as the user it
// is shared with, the shared folder shows in the root with its owner; inside
// it the toolbar offers copy and nothing that changes the folder; every
// change sent to api/op anyway gets its refusal as text; copying a file out
// of it into the user's own root works.
// A script error, a policy violation, a failed request, a dialog or a
// request for /favicon.ico fails the run.
//
//   node webui_share.mjs WEB_URL USER PASSWORD FILES_DIR ARTIFACTS_DIR
//
// Exits non-zero with a message on the first check that fails.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const [webURL, user, password, files, artifacts] = process.argv.slice(2);
if (!artifacts) {
  console.error('usage: node webui_share.mjs WEB_URL USER PASSWORD FILES_DIR ARTIFACTS_DIR');
  process.exit(2);
}

function check(cond, what) {
  if (!cond) throw new Error(what);
}

const SHARE = 'pub (bob)';
const executablePath = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
const browser = await chromium.launch({ executablePath, args: ['--no-sandbox'] });
const problems = [];

// Waits until fn() gives a value that ok() accepts; the last value is named
// in the failure.
async function until(what, fn, ok) {
  let last;
  for (let i = 0; i < 100; i++) {
    last = await fn();
    if (ok(last)) return last;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${what}: got ${JSON.stringify(last)}`);
}

const names = (page) => page.$$eval('#view [data-path]', (ns) => ns.map((n) => n.querySelector('a.name').textContent));
const text = (page, sel) => page.locator(sel).innerText();
const row = (page, path) => page.locator(`#view [data-path="${path}"]`);

async function showsNames(page, want, what) {
  await until(what, () => names(page), (got) => JSON.stringify(got) === JSON.stringify(want));
}

async function selectOnly(page, ...paths) {
  if (await text(page, '#selInfo')) {
    if (!(await page.locator('#selAll').isChecked())) await page.click('#selAll');
    await page.click('#selAll');
  }
  for (const p of paths) await row(page, p).locator('input[type=checkbox]').check();
}

// The buttons that may be used now, '-' for a disabled one, then the
// selection line; a hidden button counts as not offered.
const toolbar = (page) => page.evaluate(() => ['bCopy', 'bMove', 'bRename', 'bDelete', 'bMkdir']
  .map((id) => {
    const b = document.getElementById(id);
    return b.disabled || b.hidden || b.offsetParent === null ? '-' : id;
  }).join(' ') + ' | ' + document.getElementById('selInfo').textContent);

try {
  const context = await browser.newContext({ colorScheme: 'light', viewport: { width: 1280, height: 760 } });
  // Policy violations are collected in the page as they happen.
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation',
      (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  const page = await context.newPage();
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/favicon.ico') problems.push(`the browser asked for ${r.url()}`);
  });
  page.on('response', (r) => {
    if (r.status() >= 400) problems.push(`${r.status()} for ${r.url()}`);
  });
  page.on('dialog', (d) => {
    problems.push(`a ${d.type()} dialog opened: ${d.message()}`);
    d.dismiss().catch(() => {});
  });

  await page.goto(webURL);
  await page.fill('input[name=user]', user);
  await page.fill('input[name=password]', password);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('button[type=submit]')]);
  await until('user name', () => text(page, '#who'), (t) => t === user);
  // The page names its icon, which the server serves from the prefix.
  const icon = await page.$eval('link[rel=icon]', (l) => l.href);
  check(new URL(icon).pathname.startsWith(new URL(webURL).pathname + '/static/'), `icon at ${icon}`);

  // ---- the share in the root: a folder with its owner, never bob's others ----
  const root = ['docs', SHARE, 'mine.txt'];
  await showsNames(page, root, 'root in the default view');
  await page.click('#views button[data-v=list]');
  await showsNames(page, root, 'root in the list view');
  check(await row(page, SHARE).locator('.owner').innerText() === ' · bob', 'the share does not name its owner');
  await until('tree', () => page.locator('#tree .trow').allInnerTexts(),
    (t) => t.length === 3 && t[1].includes('docs') && t[2].includes(SHARE));
  // The share itself cannot be moved, renamed or deleted from the root; a
  // file of the user's own can.
  await selectOnly(page, SHARE);
  check(await toolbar(page) === 'bCopy - - - bMkdir | 1 selected', `the share selected: ${await toolbar(page)}`);
  await selectOnly(page, 'mine.txt');
  check(await toolbar(page) === 'bCopy bMove bRename bDelete bMkdir | 1 selected', `own file: ${await toolbar(page)}`);
  await selectOnly(page);

  // ---- inside the share ----
  await row(page, SHARE).locator('a.name').click();
  await until('path line', () => text(page, '#crumbs'), (t) => t === `My files / ${SHARE}`);
  await showsNames(page, ['inner', 'notes.md', 'report.txt'], 'the shared folder');
  check(await toolbar(page) === '- - - - - | ', `nothing selected in the share: ${await toolbar(page)}`);
  for (const [sel, want] of [
    [[`${SHARE}/report.txt`], 'bCopy - - - - | 1 selected'],
    [[`${SHARE}/inner`], 'bCopy - - - - | 1 selected'],
    [[`${SHARE}/inner`, `${SHARE}/notes.md`], 'bCopy - - - - | 2 selected'],
  ]) {
    await selectOnly(page, ...sel);
    check(await toolbar(page) === want, `${sel} selected in the share: ${await toolbar(page)}`);
  }
  await selectOnly(page, `${SHARE}/report.txt`);
  await page.screenshot({ path: join(artifacts, 'share-light.png') });

  // ---- the API refuses each change, whatever the toolbar shows ----
  const refusals = await page.evaluate(async ([share, base]) => {
    const me = await (await fetch(base + '/api/me')).json();
    const out = [];
    for (const body of [
      { op: 'delete', items: [share + '/report.txt'] },
      { op: 'rename', items: [share + '/report.txt'], name: 'renamed.txt' },
      { op: 'move', items: [share + '/notes.md'], dest: '' },
      { op: 'mkdir', dest: share, name: 'new' },
      { op: 'copy', items: ['mine.txt'], dest: share },
      { op: 'move', items: ['mine.txt'], dest: share + '/inner' },
    ]) {
      const r = await fetch(base + '/api/op', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': me.csrf },
        body: JSON.stringify(body),
      });
      const j = await r.json();
      out.push([body.op, r.status, j.ok, j.results.map((x) => x.error).join('; ')]);
    }
    return out;
  }, [SHARE, new URL(webURL).pathname]);
  const wanted = [
    ['delete', 200, false, 'not allowed'],
    ['rename', 200, false, 'The destination is read-only'],
    ['move', 200, false, 'The source is read-only: copy it instead of moving'],
    ['mkdir', 200, false, 'not allowed'],
    ['copy', 200, false, 'The destination is read-only'],
    ['move', 200, false, 'The destination is read-only'],
  ];
  check(JSON.stringify(refusals) === JSON.stringify(wanted), `refusals: ${JSON.stringify(refusals)}`);
  check(existsSync(join(files, 'mine.txt')), 'a refused move took the file away');

  // ---- copy out of the share into the own root ----
  await page.click(`#tree .trow[data-path="${SHARE}"]`);
  await showsNames(page, ['inner', 'notes.md', 'report.txt'], 'the shared folder again');
  await selectOnly(page, `${SHARE}/report.txt`);
  await page.click('#bCopy');
  await page.click('#modal .trow[data-path=""]');
  await until('picker line', () => text(page, '#modal .to'), (t) => t === 'To: My files');
  await page.click('#modal .dialog button.primary');
  await until('message', () => page.locator('#toast:not([hidden])').innerText().catch(() => ''), (t) => t === 'Done');
  check(existsSync(join(files, 'report.txt')) &&
    readFileSync(join(files, 'report.txt'), 'utf8') === 'quarterly report\n', 'the copy is not on the disk');
  await page.click('#crumbs a:text-is("My files")');
  await showsNames(page, ['docs', SHARE, 'mine.txt', 'report.txt'], 'root after the copy');
  check(!(await row(page, 'report.txt').locator('.owner').count()), 'the copy still names an owner');

  const violations = await page.evaluate(() => window.__violations);
  check(violations.length === 0, `policy violations: ${violations.join(' | ')}`);
  check(problems.length === 0, `browser reported: ${problems.join(' | ')}`);
  await context.close();
  console.log('webui share browser: ok');
} catch (e) {
  console.error(`FAIL: ${e.stack}`);
  if (problems.length) console.error(`browser reported: ${problems.join(' | ')}`);
  process.exitCode = 1;
} finally {
  await browser.close();
}
