// The main page in a real browser: it loads without a console error or a policy
// violation, talks to the program, and an inline script without the page's nonce is
// blocked. Usage: node main_page.mjs <program>
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import puppeteer from 'puppeteer-core';

const program = process.argv[2];
const home = mkdtempSync(join(tmpdir(), 'corvane-browser-'));
const child = spawn(program, ['--http'], {
  env: { ...process.env, HOME: home, XDG_RUNTIME_DIR: join(home, 'run'), LANG: 'en_US.UTF-8' },
  stdio: ['ignore', 'pipe', 'ignore'],
});

function fail(message) {
  console.error('FAIL: ' + message);
  process.exitCode = 1;
}

const url = await new Promise((resolve, reject) => {
  const lines = createInterface({ input: child.stdout });
  lines.once('line', resolve);
  child.once('exit', () => reject(new Error('the program ended before printing its URL')));
  setTimeout(() => reject(new Error('no URL within 60 s')), 60000);
});

const browser = await puppeteer.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--user-data-dir=' + join(home, 'chromium')],
});
try {
  const page = await browser.newPage();
  page.setDefaultTimeout(90000);
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  await page.evaluateOnNewDocument(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error('policy violation: ' + e.violatedDirective);
    });
  });
  await page.goto(url, { waitUntil: 'networkidle2', timeout: 120000 });
  // The page asked the program for its settings under its token.
  await page.waitForFunction(
    () => ['Bereit.', 'Ready.'].includes(document.getElementById('status')?.textContent),
    { timeout: 90000 });
  if (page.url().includes('token=')) fail('the token stays in the address: ' + page.url());
  if (problems.length) fail('the main page reported: ' + problems.join('; '));

  // A script the page did not carry with its nonce does not run.
  problems.length = 0;
  await page.evaluate(() => {
    const s = document.createElement('script');
    s.textContent = 'window.__injected = true;';
    document.body.appendChild(s);
  });
  const ran = await page.evaluate(() => window.__injected === true);
  if (ran) fail('an inline script without the nonce ran');
  if (!problems.some((p) => p.includes('policy violation: script-src'))) {
    fail('no policy violation reported for the inline script: ' + problems.join('; '));
  }
} catch (e) {
  fail(e.stack || String(e));
} finally {
  await browser.close();
  child.kill('SIGTERM');
  await new Promise((resolve) => child.once('exit', resolve));
  rmSync(home, { recursive: true, force: true });
}
if (!process.exitCode) console.log('ok');
