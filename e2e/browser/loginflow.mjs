// The login page of a client's sign-in, in a real browser: the form in a
// light and a dark colour scheme naming the client that gets access, a wrong
// password, the right one, the used link, and the page refusing to be framed.
// Screenshots go to the artefacts folder.
//
//   node loginflow.mjs LOGIN_URL USER PASSWORD ARTIFACTS_DIR CLIENT_NAME
//
// Exits non-zero with a message on the first check that fails.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const [loginURL, user, password, artifacts, clientName] = process.argv.slice(2);
if (!clientName) {
  console.error('usage: node loginflow.mjs LOGIN_URL USER PASSWORD ARTIFACTS_DIR CLIENT_NAME');
  process.exit(2);
}
mkdirSync(artifacts, { recursive: true });

function check(cond, what) {
  if (!cond) throw new Error(what);
}

const executablePath = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
const browser = await chromium.launch({ executablePath, args: ['--no-sandbox'] });

// A page whose console and errors are collected: a refused style or form
// shows up there as a Content-Security-Policy report.
async function openPage(colorScheme) {
  const context = await browser.newContext({ colorScheme, viewport: { width: 640, height: 560 } });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => {
    // The 401 of a wrong password is reported too; it is what the test wants.
    if (/^Failed to load resource: the server responded with a status of 401\b/.test(m.text())) return;
    if (m.type() === 'error' || m.type() === 'warning') problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(String(e)));
  return { context, page, problems };
}

// Submits the form and gives the status of the page it leads to.
async function submit(page, u, p) {
  await page.fill('input[name=user]', u);
  await page.fill('input[name=password]', p);
  const [response] = await Promise.all([
    page.waitForNavigation({ waitUntil: 'load' }),
    page.click('button[type=submit]'),
  ]);
  return response.status();
}

async function style(page, selector, prop) {
  return page.$eval(selector, (el, p) => getComputedStyle(el)[p], prop);
}

try {
  const seen = {};
  for (const scheme of ['light', 'dark']) {
    const { context, page, problems } = await openPage(scheme);
    const response = await page.goto(loginURL);
    check(response.status() === 200, `${scheme}: form page gave ${response.status()}`);
    check((await page.locator('h3').innerText()).length > 0, `${scheme}: no heading`);
    // What signing in does, and for whom.
    const grant = await page.locator('p.grant').innerText();
    check(grant.includes(`connects ${clientName} to your account and grants it access`),
      `${scheme}: grant line ${JSON.stringify(grant)}`);
    check(await page.locator('p.grant strong').innerText() === clientName,
      `${scheme}: the client's name is not set off`);
    check(await page.locator('input[name=user][required]').count() === 1, `${scheme}: no user input`);
    check(await page.locator('input[name=password][type=password]').count() === 1,
      `${scheme}: no password input`);
    // The inline style sheet applies: the button is the blue one.
    const button = await style(page, 'button', 'backgroundColor');
    check(button === 'rgb(0, 130, 201)', `${scheme}: button colour ${button}`);
    check(await style(page, 'button', 'color') === 'rgb(255, 255, 255)', `${scheme}: button text`);
    const card = await page.$eval('main', (el) => el.getBoundingClientRect().width);
    check(card <= 340, `${scheme}: card is ${card}px wide`);
    seen[scheme] = await style(page, 'body', 'backgroundColor');
    await page.screenshot({ path: join(artifacts, `form-${scheme}.png`) });

    // A wrong password: the form again, with the error line.
    const wrong = await submit(page, user, password + '-wrong');
    check(wrong === 401, `${scheme}: wrong password gave ${wrong}`);
    const err = await page.locator('p.err').innerText();
    check(err === 'Wrong username or password.', `${scheme}: error line ${JSON.stringify(err)}`);
    check(await style(page, 'p.err', 'color') === 'rgb(176, 0, 32)', `${scheme}: error colour`);
    await page.screenshot({ path: join(artifacts, `wrong-password-${scheme}.png`) });
    check(problems.length === 0, `${scheme}: browser reported ${problems.join(' | ')}`);
    await context.close();
  }
  check(seen.light !== seen.dark, `the dark scheme changes nothing (${seen.light})`);

  // The right password connects the account.
  {
    const { context, page, problems } = await openPage('light');
    await page.goto(loginURL);
    const status = await submit(page, user, password);
    check(status === 200, `right password gave ${status}`);
    const box = await page.locator('.box').innerText();
    check(box.includes('Account connected'), `connected page says ${JSON.stringify(box)}`);
    check(box.includes('You can close this window and return to the app.'), 'no closing line');
    await page.screenshot({ path: join(artifacts, 'connected-light.png') });
    // Back to the link: it is used, and takes no second sign-in.
    const again = await page.goto(loginURL);
    check(again.status() === 200, `used link gave ${again.status()}`);
    check(await page.locator('form').count() === 0, 'the used link shows the form again');
    const used = await page.locator('.box').innerText();
    check(used.includes('Already connected'), `used link says ${JSON.stringify(used)}`);
    await page.screenshot({ path: join(artifacts, 'used-light.png') });
    check(problems.length === 0, `browser reported ${problems.join(' | ')}`);
    await context.close();
  }

  // Framed by any page, the login page does not load.
  {
    const { context, page } = await openPage('light');
    await page.goto(new URL('/status.php', loginURL).href);
    await page.evaluate((src) => new Promise((resolve) => {
      const f = document.createElement('iframe');
      f.src = src;
      f.onload = resolve;
      setTimeout(resolve, 3000);
      document.body.appendChild(f);
    }), loginURL);
    const child = page.frames().find((f) => f !== page.mainFrame());
    check(child, 'no child frame');
    let forms = 0;
    try {
      forms = await child.locator('form').count();
    } catch {
      forms = 0;  // a refused frame may not be scriptable at all
    }
    check(forms === 0, 'the login form loaded inside a frame');
    await context.close();
  }
  console.log('loginflow browser: ok');
} catch (e) {
  console.error(`FAIL: ${e.message}`);
  process.exitCode = 1;
} finally {
  await browser.close();
}
