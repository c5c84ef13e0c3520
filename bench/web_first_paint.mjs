// The browser file manager's page in Chromium, opened on a folder of many
// files: the time from navigation start to the first paint, to the first
// contentful paint and to the first row of the list (a mark set when the
// first entry exists in #view, and the frame after it), each the median of
// RUNS page loads after one untimed load. Also when the page asked for
// api/list and when its reply ended, to tell the server's share from the
// page's.
//
//   node bench/web_first_paint.mjs WEB_URL USER PASSWORD [RUNS] [ENTRIES]
//
// The session comes from the login form once; every load is a fresh page
// of the same context (a new document, the session cookie kept). Only prints
// figures: a non-zero exit means the harness could not run.
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';

// playwright-core as e2e/browser pins it (installed by e2e/lib.sh's
// need_browser), driving Debian's Chromium.
const require = createRequire(new URL('../e2e/browser/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const [webURL, user, password, runsArg, entriesArg] = process.argv.slice(2);
if (!password) {
  console.error('usage: node web_first_paint.mjs WEB_URL USER PASSWORD [RUNS] [ENTRIES]');
  process.exit(2);
}
const runs = Number(runsArg || 7);
const entries = entriesArg || '?';

// Runs in the page before its own script: marks the moment the first entry
// of the list exists and the frame after it.
function markFirstRow() {
  let done = false;
  const look = () => {
    if (done || !document.querySelector('#view [data-path]')) return;
    done = true;
    performance.mark('first-row');
    requestAnimationFrame(() => setTimeout(() => performance.mark('first-row-frame'), 0));
  };
  new MutationObserver(look).observe(document, { childList: true, subtree: true });
}

const executablePath = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
const browser = await chromium.launch({ executablePath, args: ['--no-sandbox'] });
const problems = [];
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 760 } });
  await context.addInitScript(markFirstRow);
  const login = await context.newPage();
  await login.goto(webURL);
  await login.fill('input[name=user]', user);
  await login.fill('input[name=password]', password);
  await Promise.all([login.waitForNavigation({ waitUntil: 'load' }), login.click('button[type=submit]')]);
  if (!(await login.locator('#layout').count())) throw new Error(`signing in failed: ${login.url()}`);
  await login.close();

  const figures = { fp: [], fcp: [], row: [], frame: [], asked: [], list: [], shown: [] };
  for (let i = 0; i <= runs; i++) {
    const page = await context.newPage();
    page.on('pageerror', (e) => problems.push(String(e)));
    page.on('console', (m) => {
      if (m.type() === 'error') problems.push(m.text());
    });
    await page.goto(webURL, { waitUntil: 'load' });
    await page.waitForFunction(() => performance.getEntriesByName('first-row-frame').length > 0,
      null, { timeout: 30000 });
    const t = await page.evaluate(() => {
      const paint = Object.fromEntries(performance.getEntriesByType('paint').map((p) => [p.name, p.startTime]));
      const list = performance.getEntriesByType('resource').find((r) => r.name.includes('/api/list'));
      return {
        fp: paint['first-paint'],
        fcp: paint['first-contentful-paint'],
        row: performance.getEntriesByName('first-row')[0].startTime,
        frame: performance.getEntriesByName('first-row-frame')[0].startTime,
        asked: list ? list.startTime : NaN,
        list: list ? list.responseEnd : NaN,
        shown: document.querySelectorAll('#view [data-path]').length,
      };
    });
    await page.close();
    if (i === 0) continue;  // the untimed load
    for (const k of Object.keys(figures)) figures[k].push(t[k]);
  }
  const median = (xs) => {
    const s = xs.slice().sort((a, b) => a - b);
    const m = s.length >> 1;
    return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
  };
  const ms = (x) => `${x.toFixed(1)} ms`;
  console.log(`first paint of the page for a folder of ${entries} entries, Chromium ${browser.version()}, ` +
    `median of ${runs} loads (from navigation start)`);
  console.log(`  first paint            ${ms(median(figures.fp))}`);
  console.log(`  first contentful paint ${ms(median(figures.fcp))}`);
  console.log(`  api/list asked for     ${ms(median(figures.asked))}`);
  console.log(`  api/list reply ended   ${ms(median(figures.list))}`);
  console.log(`  first row exists       ${ms(median(figures.row))}  (target under 1000 ms)`);
  console.log(`  frame after first row  ${ms(median(figures.frame))}`);
  console.log(`  entries drawn          ${median(figures.shown)}`);
  if (problems.length) console.log(`  page problems: ${problems.join(' | ')}`);
} finally {
  await browser.close();
}
