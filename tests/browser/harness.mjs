// What the page tests share: the program on a loopback port with a fresh home, Debian's
// chromium watching every page for console errors and policy violations, answers to the
// program's file dialogs through the page, waits on what the page shows, and the peers on
// 127.0.0.1. Every wait ends on the page's or the program's state; the time limits only
// guard against a hang, and every timer is cleared once its wait is over.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, openSync, readdirSync, rmSync, watch as watchFolder } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { createServer } from 'node:net';
import puppeteer from 'puppeteer-core';

// Pages and program agree on the time zone, so that times typed in a page are known.
process.env.TZ = 'UTC';

export function fail(message) {
  console.error('FAIL: ' + message);
  process.exitCode = 1;
}

export function check(condition, message) {
  if (!condition) fail(message);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Settles as `run(resolve, reject)` does, or rejects with `what` after `ms`; the timer is
// cleared either way (and the cleanup `run` may return is called), so a test that is done
// never waits for it.
export function within(ms, what, run) {
  let timer;
  let cleanup = null;
  return new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(what)), ms);
    const returned = run(resolve, reject);
    if (typeof returned === 'function') cleanup = returned;
  }).finally(() => {
    clearTimeout(timer);
    if (cleanup) cleanup();
  });
}

// Resolves with the path of the first file in `dir` whose name matches `pattern`, as soon
// as a peer has put it there (peers rename finished files into place).
export function waitForFile(dir, pattern, ms = 180000) {
  return within(ms, `no file matching ${pattern} in ${dir}`, (resolve) => {
    const look = () => {
      const name = readdirSync(dir).find((n) => pattern.test(n));
      if (name) resolve(join(dir, name));
    };
    const watcher = watchFolder(dir, look);
    look();
    return () => watcher.close();
  });
}

// The first line `child` writes to its standard output.
function firstLine(child, what, ms = 60000) {
  return within(ms, `${what}: no line within ${ms / 1000} s`, (resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', () => reject(new Error(`${what}: ended before its first line`)));
  });
}

// Starts `program --http` with its own home; resolves { child, url }. CORVANE_BROWSER_LOG
// names a file for the program's log while a test is looked into.
export async function startProgram(program, home, extraEnv = {}) {
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: join(home, 'run'), LANG: 'en_US.UTF-8', TZ: 'UTC', ...extraEnv };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const log = process.env.CORVANE_BROWSER_LOG ? openSync(process.env.CORVANE_BROWSER_LOG, 'a') : 'ignore';
  // A process group of its own (detached), so that stopProcess() reaches its helpers too.
  const child = spawn(program, ['--http'], { env, stdio: ['ignore', 'pipe', log], detached: true });
  try {
    return { child, url: await firstLine(child, 'the program') };
  } catch (e) {
    await stopProgram(child);
    throw e;
  }
}

// Resolves true once `child` has ended, false when it still runs after `ms`.
function endedWithin(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return within(ms, 'still running', (resolve) => {
    const ended = () => resolve(true);
    child.once('exit', ended);
    return () => child.off('exit', ended);
  }).catch(() => false);
}

// SIGKILL to the process group `child` leads (started detached), else to `child` alone.
function killGroup(child) {
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {
    try { child.kill('SIGKILL'); } catch { /* gone */ }
  }
}

// The one way a page test ends a process it started (the program, a peer, the browser):
// `ask()` (SIGTERM unless given), up to `graceMs` for it to end, then SIGKILL of its
// process group, and what is left of the group goes after a clean end too. One that needed
// SIGKILL is reported in the test's output (and fails the test with `failIfStuck`: the
// program's own end is part of what is tested); one that even SIGKILL does not end within
// a few seconds is reported and left, never waited on.
export async function stopProcess(child, what, { graceMs = 10000, ask = null, failIfStuck = false } = {}) {
  if (!child || !child.pid) return;
  const running = child.exitCode === null && child.signalCode === null;
  if (running) {
    try {
      if (ask) await ask(); else child.kill('SIGTERM');
    } catch { /* ended meanwhile, or the gentle way failed: the wait decides */ }
  }
  if (!running || await endedWithin(child, graceMs)) {
    killGroup(child);
    return;
  }
  const message = `${what} (pid ${child.pid}) still ran ${graceMs / 1000} s after being asked to end: killed`;
  if (failIfStuck) fail(message); else console.error('note: ' + message);
  killGroup(child);
  if (!await endedWithin(child, 5000)) console.error(`note: ${what} (pid ${child.pid}) did not end even after SIGKILL: left behind`);
}

// Ends the program (or a peer started like it) with SIGTERM; a program that does not end
// fails the test and is killed, so that no test lingers.
export function stopProgram(child) {
  return stopProcess(child, child?.spawnfile ?? 'a child', { failIfStuck: true });
}

// Chromium that resolves no name but loopback ones: a page never reaches another address.
// `extraArgs` are more chromium switches.
export function launchBrowser(home, extraArgs = []) {
  return puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--user-data-dir=' + join(home, 'chromium'),
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1', ...extraArgs],
  });
}

// Closes `browser` the way it closes (its own close: tabs, then its processes); one that
// does not end within the grace is killed with its process group (puppeteer starts it
// detached) and reported.
export async function stopBrowser(browser) {
  const child = browser.process();
  const closing = browser.close().catch(() => {});
  if (!child) {
    await within(10000, 'the browser did not close', (resolve) => closing.then(resolve)).catch(() => {});
    return;
  }
  await stopProcess(child, 'chromium', { ask: () => {} });
}

// Collects console errors, page errors and policy violations of `page` into `problems`.
export async function watch(page, name, problems) {
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`${name} console: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`${name} page error: ${e.message}`));
  await page.evaluateOnNewDocument(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error('policy violation: ' + e.violatedDirective);
    });
  });
}

export async function openMain(browser, url, problems) {
  const page = await browser.newPage();
  // A step waits long because the suite runs beside other heavy tests; a met wait returns at once.
  page.setDefaultTimeout(90000);
  await watch(page, 'main', problems);
  await page.goto(url, { waitUntil: 'networkidle2', timeout: 120000 });
  await page.waitForSelector('#add-account', { timeout: 90000 });
  return page;
}

// Answers the program's next file dialog in the main page with `paths` (null: cancel).
export async function answerFileDialog(page, paths) {
  await page.waitForSelector('dialog.cv-modal textarea[name="paths"]', { timeout: 90000 });
  await page.evaluate((value) => {
    const dialogs = [...document.querySelectorAll('dialog.cv-modal')].filter((d) => d.querySelector('textarea[name="paths"]'));
    const d = dialogs[dialogs.length - 1];
    if (value === null) {
      [...d.querySelectorAll('footer button')].find((b) => !b.dataset.action).click();
      return;
    }
    d.querySelector('textarea[name="paths"]').value = value.join('\n');
    d.querySelector('footer button[data-action="confirm"]').click();
  }, paths);
  await page.waitForFunction(() => !document.querySelector('dialog.cv-modal textarea[name="paths"]'), { timeout: 90000 });
}

// The modal whose form has `formId`: clicks its footer button with `action`.
export async function clickModalAction(page, formId, action) {
  await page.evaluate((id, a) => {
    const form = document.getElementById(id);
    const dialog = form ? form.closest('dialog') : null;
    if (!dialog) throw new Error('no dialog with #' + id);
    dialog.querySelector(`footer button[data-action="${a}"]`).click();
  }, formId, action);
}

// Sets the value of an input inside the page (date inputs take no typing in headless mode).
export async function setValue(page, selector, value) {
  await page.$eval(selector, (el, v) => {
    el.value = v;
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
  }, value);
}

// Clicks `selector` inside the page in one step: lists are redrawn whenever data arrives.
export async function tap(page, selector) {
  await page.waitForSelector(selector, { timeout: 90000 });
  await page.$eval(selector, (e) => e.click());
}

export function textOf(page, selector) {
  return page.$eval(selector, (e) => e.textContent).catch(() => null);
}

// Waits until an element matching `selector` has a text containing `text`.
export function waitForText(page, selector, text, timeout = 90000) {
  return page.waitForFunction((sel, want) => [...document.querySelectorAll(sel)].some((e) => e.textContent.includes(want)),
    { timeout }, selector, text);
}

// Waits until the text of the first element matching `selector` is `want` (a string: equal
// to it; a RegExp: matching it) and resolves with that text; when it never comes to that,
// fails the test with `what` and the text the page shows instead. A page may draw an
// element before its text, so a check reads the text it waited for, never the first one.
export async function expectText(page, selector, want, what = selector, timeout = 90000) {
  const pattern = want instanceof RegExp ? { source: want.source, flags: want.flags } : null;
  try {
    const handle = await page.waitForFunction((sel, text, re) => {
      const t = document.querySelector(sel)?.textContent;
      if (t === undefined || t === null) return false;
      return (re ? new RegExp(re.source, re.flags).test(t) : t === text) ? t : false;
    }, { timeout }, selector, pattern ? null : want, pattern);
    return await handle.jsonValue();
  } catch {
    const shown = await textOf(page, selector);
    fail(`${what} reads ${JSON.stringify(shown)}, not ${want instanceof RegExp ? want : JSON.stringify(want)}`);
    return shown;
  }
}

export function waitForNoText(page, selector, text, timeout = 90000) {
  return page.waitForFunction((sel, want) => ![...document.querySelectorAll(sel)].some((e) => e.textContent.includes(want)),
    { timeout }, selector, text);
}

// Clicks the first element matching `selector` whose text contains `text`.
export async function clickText(page, selector, text) {
  await waitForText(page, selector, text);
  await page.$$eval(selector, (els, want) => els.find((e) => e.textContent.includes(want)).click(), text);
}

// Runs `start(ports)` on `count` distinct ports picked free. They are only free when picked,
// so another test may take one before the server binds it: a failed start is cleaned up by
// `cleanUp` (the server stopped, its folder emptied) and tried again on fresh ports.
async function startOnFreePorts(count, what, start, cleanUp) {
  let last;
  for (let attempt = 0; attempt < 3; ++attempt) {
    const ports = [];
    while (ports.length < count) {
      const port = await freePort();
      if (!ports.includes(port)) ports.push(port);
    }
    try {
      start(ports);
      return ports;
    } catch (e) {
      last = e;
      cleanUp();
    }
  }
  throw new Error(`${what} did not start: ${last.message}`);
}

function emptyFolder(dir) {
  for (const name of readdirSync(dir)) rmSync(join(dir, name), { recursive: true, force: true });
}

// Dovecot in `dir`; resolves to its implicit-TLS and STARTTLS ports.
export async function startDovecot(peers, dir) {
  const script = join(peers, 'dovecot.sh');
  const [tlsPort, starttlsPort] = await startOnFreePorts(2, 'dovecot',
    ([tls, starttls]) => execFileSync('bash', [script, 'start', dir, String(tls), String(starttls)], { stdio: 'inherit' }),
    () => {
      try { execFileSync('bash', [script, 'stop', dir], { stdio: 'ignore' }); } catch { /* not running */ }
      emptyFolder(dir);
    });
  return { tlsPort, starttlsPort };
}

export function stopDovecot(peers, dir) {
  execFileSync('bash', [join(peers, 'dovecot.sh'), 'stop', dir], { stdio: 'inherit' });
}

// Radicale in `dir` over `scheme` (http or https); resolves to its port.
export async function startRadicale(peers, dir, scheme) {
  const script = join(peers, 'radicale.sh');
  const [port] = await startOnFreePorts(1, 'radicale',
    ([p]) => execFileSync('bash', [script, 'start', dir, String(p), scheme], { stdio: 'inherit' }),
    () => {
      try { execFileSync('bash', [script, 'stop', dir], { stdio: 'ignore' }); } catch { /* not running */ }
      emptyFolder(dir);
    });
  return port;
}

export function stopRadicale(peers, dir) {
  execFileSync('bash', [join(peers, 'radicale.sh'), 'stop', dir], { stdio: 'inherit' });
}

// The scripted stand-in of our server's REST API (tests/peers/fake_http_server.py).
export async function startFakeServer(peers, dir) {
  const child = spawn('python3', [join(peers, 'fake_http_server.py'), dir], { stdio: ['ignore', 'pipe', 'inherit'], detached: true });
  let line;
  try {
    line = await firstLine(child, 'the fake server');
  } catch (e) {
    await stopProcess(child, 'fake_http_server.py');
    throw e;
  }
  const m = /^READY (\d+) (\d+) (\d+)$/.exec(line);
  if (!m) {
    await stopProcess(child, 'fake_http_server.py');
    throw new Error('the fake server said: ' + line);
  }
  return { child, https: Number(m[1]), http: Number(m[2]) };
}

// One program with its browser, for the tests that need no peer of their own.
export class Session {
  constructor(name) {
    this.home = mkdtempSync(join(tmpdir(), `corvane-browser-${name}-`));
    this.problems = [];
    this.child = null;
    this.browser = null;
    this.url = null;
  }

  // Starts the program (extra environment in `env`) and the browser; resolves with the
  // main page, loaded, watched and ready. `beforeLoad(page)` runs before the page loads.
  async start(program, env = {}, { beforeLoad = null } = {}) {
    const started = await startProgram(program, this.home, { CORVANE_UPDATE_CHECKS: 'off', ...env });
    this.child = started.child;
    this.url = started.url;
    this.browser = await launchBrowser(this.home);
    const page = await this.browser.newPage();
    // A step waits long because the suite runs beside other heavy tests; a met wait returns at once.
    page.setDefaultTimeout(90000);
    await this.watch(page, 'main');
    if (beforeLoad) await beforeLoad(page);
    await page.goto(this.url, { waitUntil: 'networkidle2', timeout: 120000 });
    await Session.ready(page);
    return page;
  }

  // Waits until the main page has drawn itself: the status bar says so.
  static ready(page) {
    return page.waitForFunction(() => ['Bereit.', 'Ready.'].includes(document.getElementById('status')?.textContent), { timeout: 90000 });
  }

  watch(page, name) {
    return watch(page, name, this.problems);
  }

  // Waits for the program's file dialog on `page` and answers it with `path`.
  static answerDialog(page, path) {
    return answerFileDialog(page, [path]);
  }

  // Fills the fields of form `formId` (by name: inputs, text areas, selects) and submits it
  // in one step of the page: an event that arrives in between may draw the page anew and
  // replace the form's elements, and while it is drawn the form may be missing for a
  // moment: then the step waits for it.
  static async submit(page, formId, values) {
    await page.waitForFunction((id, entries) => {
      const form = document.getElementById(id);
      const button = form?.querySelector('button[type="submit"]');
      if (!button || !button.isConnected || button.disabled) return false;
      if (entries.some(([name]) => !form.querySelector(`[name="${name}"]`))) return false;
      for (const [name, value] of entries) {
        const field = form.querySelector(`[name="${name}"]`);
        field.value = value;
        field.dispatchEvent(new Event('input', { bubbles: true }));
      }
      button.click();
      return true;
    }, {}, formId, Object.entries(values));
  }

  // Text of the first element matching `selector`, or null.
  static text(page, selector) {
    return textOf(page, selector);
  }

  checkProblems() {
    if (this.problems.length) fail(this.problems.join('; '));
  }

  // Runs a test's steps: an error thrown fails the test, the browser and the program end
  // either way, and "ok" is printed when nothing failed.
  async run(steps) {
    try {
      await steps();
    } catch (e) {
      fail(e.stack || String(e));
    } finally {
      await this.stop();
    }
    if (!process.exitCode) console.log('ok');
  }

  // Ends the browser and the program whatever state they are in; a failing test ends at once.
  async stop() {
    await closeAll({ browser: this.browser, children: [this.child], dirs: [this.home] });
  }
}

// Closes `browser`, stops `children` and removes `dirs`, each even when an earlier step fails.
export async function closeAll({ browser = null, children = [], dirs = [] }) {
  if (browser) await stopBrowser(browser);
  for (const child of children) await stopProgram(child);
  for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
}
