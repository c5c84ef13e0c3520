// The administration console in a real browser: logging in (wrong password,
// an account without the admin flag, an admin), users created, a password
// changed and a device signed out (each stops working over WebDAV at once),
// folders shared read-only and writable and seen in the other user's
// PROPFIND, a scan of a few thousand folders watched across the page's own
// refreshes and cancelled, a preview job, an account deleted whose files
// stay and are offered as a folder without an account. A script error, a
// policy violation or a failed request fails the run.
//
//   node admin.mjs ADMIN_URL MAIN_URL DATA_DIR ARTIFACTS_DIR
//
// Exits non-zero with a message on the first check that fails.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const [adminURL, mainURL, dataDir, artifacts] = process.argv.slice(2);
if (!artifacts) {
  console.error('usage: node admin.mjs ADMIN_URL MAIN_URL DATA_DIR ARTIFACTS_DIR');
  process.exit(2);
}
mkdirSync(artifacts, { recursive: true });
const console_ = `${adminURL}/admin/`;

function check(cond, what) {
  if (!cond) throw new Error(what);
}

const executablePath = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
const browser = await chromium.launch({ executablePath, args: ['--no-sandbox'] });
const problems = [];

async function openPage(colorScheme) {
  const context = await browser.newContext({ colorScheme, viewport: { width: 1200, height: 900 } });
  const page = await context.newPage();
  page.on('console', (m) => {
    if (new URL(m.location().url || 'about:blank').pathname === '/favicon.ico') return;
    if (m.type() === 'error' || m.type() === 'warning') problems.push(`${colorScheme}: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`${colorScheme}: ${e}`));
  page.on('response', (r) => {
    if (r.status() >= 400 && new URL(r.url()).pathname !== '/favicon.ico') {
      problems.push(`${colorScheme}: ${r.status()} for ${r.url()}`);
    }
  });
  return { context, page };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until fn() gives a value ok() accepts; names the last value on failure.
async function until(what, fn, ok, tries = 200) {
  let last;
  for (let i = 0; i < tries; i++) {
    last = await fn();
    if (ok(last)) return last;
    await sleep(100);
  }
  throw new Error(`${what}: got ${JSON.stringify(last)}`);
}

async function submitAndLoad(page, click) {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), click()]);
}

async function login(page, user, password) {
  await page.goto(console_);
  await page.fill('input[name=user]', user);
  await page.fill('input[name=password]', password);
  await submitAndLoad(page, () => page.click('button:has-text("Log in")'));
}

const flash = async (page) => ((await page.locator('p.flash').count()) ? page.locator('p.flash').innerText() : '');

async function expectFlash(page, want, what) {
  const got = await flash(page);
  check(got === want, `${what}: flash ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

// A form inside the row of actions of one user.
const actions = (page, user) => page.locator(`tr.actions[data-user="${user}"]`);

async function propfind(user, password, path = '', depth = '0') {
  const r = await fetch(`${mainURL}/remote.php/dav/files/${user}/${path}`, {
    method: 'PROPFIND',
    headers: {
      Authorization: 'Basic ' + Buffer.from(`${user}:${password}`).toString('base64'),
      Depth: depth,
    },
  });
  return { status: r.status, body: await r.text() };
}

// The account password turned into an app password through Login Flow v2,
// signed in with the browser as a client would.
async function appPasswordOf(user, password) {
  const start = await (await fetch(`${mainURL}/index.php/login/v2`, { method: 'POST', headers: { 'User-Agent': 'e2e-phone/1.0' } })).json();
  const { context, page } = await openPage('light');
  await page.goto(start.login);
  await page.fill('input[name=user]', user);
  await page.fill('input[name=password]', password);
  await submitAndLoad(page, () => page.click('button[type=submit]'));
  await context.close();
  const poll = await fetch(start.poll.endpoint, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: `token=${start.poll.token}`,
  });
  check(poll.status === 200, `login flow poll gave ${poll.status}`);
  return (await poll.json()).appPassword;
}

// The number shown for a job field ("<b>N</b> folders").
async function jobCount(page, word) {
  const text = await page.locator('#job').innerText();
  const m = text.match(new RegExp(`(\\d+) ${word}`));
  return m ? Number(m[1]) : -1;
}

try {
  const { context, page } = await openPage('light');

  // ---- logging in ----
  await login(page, 'root', 'wrong-password');
  await expectFlash(page, 'Wrong credentials or not an admin', 'wrong password');
  check(await page.locator('input[name=password]').count() === 1, 'no login form after a wrong password');
  await login(page, 'root', 'root-secret');
  await expectFlash(page, '', 'admin login');
  check(await page.locator('button:has-text("Log out")').count() === 1, 'not logged in as root');
  check((await page.locator('header').innerText()).includes('root'), 'the header does not name root');

  // ---- users ----
  for (const [name, pw, isAdmin] of [['bob', 'bob-secret1', false], ['carol', 'carol-secret', false]]) {
    const form = page.locator('#add-user');
    await form.locator('input[name=name]').fill(name);
    await form.locator('input[name=password]').fill(pw);
    if (isAdmin) await form.locator('input[name=admin]').check();
    await submitAndLoad(page, () => form.locator('button').click());
    await expectFlash(page, `User ${name} created`, `create ${name}`);
    check(await page.locator(`tr.user[data-user="${name}"]`).count() === 1, `no row for ${name}`);
  }
  // bob has the right password but no admin flag.
  {
    const other = await openPage('light');
    await login(other.page, 'bob', 'bob-secret1');
    await expectFlash(other.page, 'Wrong credentials or not an admin', 'non-admin login');
    await other.context.close();
  }

  // ---- a password change stops the old one at once ----
  check((await propfind('carol', 'carol-secret')).status === 207, 'carol cannot list with her password');
  {
    const row = actions(page, 'carol');
    await row.locator('input[name=password]').fill('carol-new-secret');
    await submitAndLoad(page, () => row.locator('button:has-text("Set password")').click());
    await expectFlash(page, 'Password changed for carol', 'set password');
  }
  check((await propfind('carol', 'carol-secret')).status === 401, 'the old password still works');
  check((await propfind('carol', 'carol-new-secret')).status === 207, 'the new password does not work');

  // ---- a device signed out stops at once ----
  const app = await appPasswordOf('carol', 'carol-new-secret');
  check((await propfind('carol', app)).status === 207, 'the app password does not work');
  await page.goto(console_);
  check((await page.locator('tr.user[data-user="carol"]').innerText()).includes('1 device(s)'), 'carol has no device');
  await submitAndLoad(page, () => actions(page, 'carol').locator('button:has-text("Sign out devices")').click());
  await expectFlash(page, 'All devices of carol signed out', 'sign out devices');
  check((await propfind('carol', app)).status === 401, 'the signed-out app password still works');
  check((await page.locator('tr.user[data-user="carol"]').innerText()).includes('0 device(s)'), 'carol still has a device');

  // ---- shares ----
  for (const [path, ro, shown] of [['Photos/Family', true, 'Photos/Family'], ['work', false, 'Work']]) {
    const form = page.locator('#share');
    await form.locator('select[name=owner]').selectOption('alice');
    await form.locator('select[name=target]').selectOption('bob');
    await form.locator('input[name=path]').fill(path);
    if (ro) await form.locator('input[name=ro]').check();
    await submitAndLoad(page, () => form.locator('button').click());
    const want = path === 'work' ? 'That folder does not exist for alice' : `Shared alice/${shown} with bob`;
    await expectFlash(page, want, `share ${path}`);
    if (path === 'work') {
      // The disk keeps letter case: the folder is "Work".
      const again = page.locator('#share');
      await again.locator('select[name=owner]').selectOption('alice');
      await again.locator('select[name=target]').selectOption('bob');
      await again.locator('input[name=path]').fill('Work');
      await submitAndLoad(page, () => again.locator('button').click());
      await expectFlash(page, 'Shared alice/Work with bob', 'share Work');
    }
  }
  const shares = await page.locator('tr.share').allInnerTexts();
  check(shares.length === 2 && shares[0].includes('read only') && shares[1].includes('read & write'),
    `share rows ${JSON.stringify(shares)}`);
  {
    const list = await propfind('bob', 'bob-secret1', '', '1');
    check(list.status === 207, `bob's PROPFIND gave ${list.status}`);
    const responses = list.body.split('<d:response>').slice(1);
    const entry = (name) => {
      const href = `/remote.php/dav/files/bob/${name}/`;
      const found = responses.find((r) => decodeURIComponent((r.match(/<d:href>([^<]*)<\/d:href>/) || [])[1] || '') === href);
      check(found, `no ${name} in bob's root: ${list.body.slice(0, 600)}`);
      return found;
    };
    const perms = (e) => (e.match(/<oc:permissions>([^<]*)<\/oc:permissions>/) || [])[1];
    check(perms(entry('Family (alice)')) === 'G', `read-only mount permissions ${perms(entry('Family (alice)'))}`);
    check(perms(entry('Work (alice)')) === 'GCK', `writable mount permissions ${perms(entry('Work (alice)'))}`);
  }

  // ---- a scan of a few thousand folders, watched and cancelled ----
  {
    const form = page.locator('#scan');
    await form.locator('select[name=user]').selectOption('alice');
    await submitAndLoad(page, () => form.locator('button').click());
    await expectFlash(page, 'Job started', 'start scan');
    check((await page.locator('#job h2').innerText()) === 'Index scan: alice', 'scan title');
    check(await page.locator('meta[http-equiv=refresh]').count() === 1, 'a running job does not refresh the page');
    const first = await jobCount(page, 'folders');
    // The page reloads itself every 3 s and shows more folders each time.
    await page.waitForNavigation({ waitUntil: 'load', timeout: 8000 });
    const second = await jobCount(page, 'folders');
    check(second > first && first >= 0, `folders did not grow across a refresh: ${first} then ${second}`);
    check(await flash(page) === '', 'the start\'s flash stays across refreshes');
    check((await page.locator('#job').innerText()).includes('page refreshes every 3 s'), 'no refresh note');
    await page.locator('#job progress').waitFor();
    await page.screenshot({ path: join(artifacts, 'console-job.png'), fullPage: true });
    await submitAndLoad(page, () => page.locator('#job button:has-text("Cancel")').click());
    await expectFlash(page, 'Cancelling after the current file...', 'cancel');
    await until('the scan ends cancelled', async () => {
      await page.goto(console_);
      return page.locator('#job .state').count() ? page.locator('#job .state').innerText() : '';
    }, (s) => s === 'cancelled');
    const folders = await jobCount(page, 'folders');
    check(folders > 0 && folders < 3000, `a cancelled scan saw ${folders} folders`);
    check(await page.locator('meta[http-equiv=refresh]').count() === 0, 'a finished job still refreshes');
  }

  // ---- a preview job ----
  {
    const form = page.locator('#previews');
    await form.locator('select[name=user]').selectOption('alice');
    await form.locator('input[name=path]').fill('Photos');
    await form.locator('input[name=sizes]').fill('256, 64c');
    await submitAndLoad(page, () => form.locator('button').click());
    await expectFlash(page, 'Job started', 'start previews');
    const text = await until('the preview job ends', async () => {
      await page.goto(console_);
      return page.locator('#job').innerText();
    }, (t) => t.includes('done in'));
    check((await page.locator('#job h2').innerText()) === 'Previews (256x256, 64x64c): alice/Photos', 'previews title');
    check(text.includes('2 of 2 files') && text.includes('2 rendered') && text.includes('0 failed'),
      `preview job result: ${text}`);
  }

  // ---- deleting an account keeps its files ----
  {
    const row = actions(page, 'carol');
    await row.locator('input[name=confirm]').check();
    await submitAndLoad(page, () => row.locator('button:has-text("Delete account")').click());
    await expectFlash(page, 'User carol deleted; their files were left on the disk untouched', 'delete carol');
    check(existsSync(join(dataDir, 'carol', 'files')), 'carol\'s files folder went');
    check(await page.locator('tr.user[data-user="carol"]').count() === 0, 'carol still listed');
    check(await page.locator('#unclaimed tr.unclaimed[data-name="carol"]').count() === 1, 'carol\'s folder not offered');
    check((await propfind('carol', 'carol-new-secret')).status === 401, 'a deleted account still lists');
  }

  // ---- light and dark ----
  await page.goto(console_);
  await page.mouse.move(0, 0);
  await page.screenshot({ path: join(artifacts, 'console-light.png'), fullPage: true });
  const bgLight = await page.$eval('body', (b) => getComputedStyle(b).backgroundColor);
  await context.close();
  {
    const dark = await openPage('dark');
    await login(dark.page, 'root', 'root-secret');
    await dark.page.mouse.move(0, 0);
    await dark.page.screenshot({ path: join(artifacts, 'console-dark.png'), fullPage: true });
    const bgDark = await dark.page.$eval('body', (b) => getComputedStyle(b).backgroundColor);
    check(bgLight === 'rgb(244, 246, 248)', `light background ${bgLight}`);
    check(bgDark === 'rgb(22, 24, 26)', `dark background ${bgDark}`);
    // Logging out ends the session in this browser.
    await submitAndLoad(dark.page, () => dark.page.click('button:has-text("Log out")'));
    check(await dark.page.locator('input[name=password]').count() === 1, 'still logged in after log-out');
    await dark.context.close();
  }

  check(problems.length === 0, `browser reported: ${problems.join(' | ')}`);
  console.log('admin browser: ok');
} catch (e) {
  console.error(`FAIL: ${e.stack}`);
  if (problems.length) console.error(`browser reported: ${problems.join(' | ')}`);
  process.exitCode = 1;
} finally {
  await browser.close();
}
