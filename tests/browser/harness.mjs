// What the page tests share: the program on a fresh home with its loopback web server,
// Debian's chromium, a watch on every page for console errors and policy violations, and
// the answer to the program's file dialogs as a user gives it (a path typed into the
// dialog the main page shows).
import { spawn } from 'node:child_process';
import { mkdtempSync, openSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { createServer } from 'node:net';
import puppeteer from 'puppeteer-core';

export function fail(message) {
  console.error('FAIL: ' + message);
  process.exitCode = 1;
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

export class Session {
  constructor(name) {
    this.home = mkdtempSync(join(tmpdir(), `corvane-browser-${name}-`));
    this.problems = [];
    this.child = null;
    this.browser = null;
  }

  // Starts the program (extra environment in `env`) and the browser; resolves with the
  // main page, loaded and watched.
  async start(program, env = {}) {
    const full = {
      ...process.env, HOME: this.home, XDG_RUNTIME_DIR: join(this.home, 'run'), LANG: 'en_US.UTF-8',
      CORVANE_UPDATE_CHECKS: 'off', ...env,
    };
    delete full.DBUS_SESSION_BUS_ADDRESS;
    // CORVANE_BROWSER_LOG names a file for the program's log while a test is looked into.
    const log = process.env.CORVANE_BROWSER_LOG ? openSync(process.env.CORVANE_BROWSER_LOG, 'a') : 'ignore';
    this.child = spawn(program, ['--http'], { env: full, stdio: ['ignore', 'pipe', log] });
    const url = await new Promise((resolve, reject) => {
      createInterface({ input: this.child.stdout }).once('line', resolve);
      this.child.once('exit', () => reject(new Error('the program ended before printing its URL')));
      setTimeout(() => reject(new Error('no URL within 60 s')), 60000);
    });
    this.browser = await puppeteer.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--user-data-dir=' + join(this.home, 'chromium')],
    });
    const page = await this.browser.newPage();
    // A step waits long because the suite runs beside other heavy tests; a met wait returns at once.
    page.setDefaultTimeout(90000);
    await this.watch(page, 'main');
    await page.goto(url, { waitUntil: 'networkidle2', timeout: 120000 });
    await page.waitForFunction(() => ['Bereit.', 'Ready.'].includes(document.getElementById('status')?.textContent), { timeout: 90000 });
    return page;
  }

  async watch(page, name) {
    page.on('console', (m) => { if (m.type() === 'error') this.problems.push(`${name} console: ${m.text()}`); });
    page.on('pageerror', (e) => this.problems.push(`${name} page error: ${e.message}`));
    await page.evaluateOnNewDocument(() => {
      document.addEventListener('securitypolicyviolation', (e) => {
        console.error('policy violation: ' + e.violatedDirective + ' ' + e.blockedURI);
      });
    });
  }

  // Waits for the program's file dialog on `page` and answers it with `path`.
  static async answerDialog(page, path) {
    await page.waitForSelector('dialog.cv-modal textarea[name="paths"]', { timeout: 90000 });
    await page.$eval('dialog.cv-modal textarea[name="paths"]', (e, p) => { e.value = p; }, path);
    await page.click('dialog.cv-modal button[data-action="confirm"]');
    await page.waitForFunction(() => !document.querySelector('dialog.cv-modal textarea[name="paths"]'), { timeout: 90000 });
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
    return page.$eval(selector, (e) => e.textContent).catch(() => null);
  }

  checkProblems() {
    if (this.problems.length) fail(this.problems.join('; '));
  }

  async stop() {
    if (this.browser) await this.browser.close().catch(() => {});
    if (this.child) {
      this.child.kill('SIGTERM');
      await new Promise((resolve) => (this.child.exitCode !== null ? resolve() : this.child.once('exit', resolve)));
    }
    rmSync(this.home, { recursive: true, force: true });
  }
}
