// What the page tests share: the program on a loopback port, Debian's chromium watching
// every page for console errors and policy violations, answers to the program's file
// dialogs through the page, and the peers on 127.0.0.1.
import { spawn, execFileSync } from 'node:child_process';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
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

// Starts `program --http` with its own home; resolves { child, url }.
export async function startProgram(program, home, extraEnv = {}) {
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: join(home, 'run'), LANG: 'en_US.UTF-8', TZ: 'UTC', ...extraEnv };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const child = spawn(program, ['--http'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  const url = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', () => reject(new Error('the program ended before printing its URL')));
    setTimeout(() => reject(new Error('no URL within 60 s')), 60000);
  });
  return { child, url };
}

export async function stopProgram(child) {
  if (!child) return;
  child.kill('SIGTERM');
  await new Promise((resolve) => (child.exitCode !== null || child.signalCode !== null ? resolve() : child.once('exit', resolve)));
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

export function waitForNoText(page, selector, text, timeout = 90000) {
  return page.waitForFunction((sel, want) => ![...document.querySelectorAll(sel)].some((e) => e.textContent.includes(want)),
    { timeout }, selector, text);
}

// Clicks the first element matching `selector` whose text contains `text`.
export async function clickText(page, selector, text) {
  await waitForText(page, selector, text);
  await page.$$eval(selector, (els, want) => els.find((e) => e.textContent.includes(want)).click(), text);
}

export function startDovecot(peers, dir, tlsPort, starttlsPort) {
  execFileSync('bash', [join(peers, 'dovecot.sh'), 'start', dir, String(tlsPort), String(starttlsPort)], { stdio: 'inherit' });
}

export function stopDovecot(peers, dir) {
  execFileSync('bash', [join(peers, 'dovecot.sh'), 'stop', dir], { stdio: 'inherit' });
}

// The scripted stand-in of our server's REST API (tests/peers/fake_http_server.py).
export async function startFakeServer(peers, dir) {
  const child = spawn('python3', [join(peers, 'fake_http_server.py'), dir], { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', () => reject(new Error('the fake server ended before it was ready')));
    setTimeout(() => reject(new Error('the fake server was not ready within 60 s')), 60000);
  });
  const m = /^READY (\d+) (\d+) (\d+)$/.exec(line);
  if (!m) throw new Error('the fake server said: ' + line);
  return { child, https: Number(m[1]), http: Number(m[2]) };
}
