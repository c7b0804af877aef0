// A user's first steps in a real browser against a real IMAP server (dovecot on
// 127.0.0.1): add the account, see its folders, open a message and read its body, open a
// compose window as a page of its own, and delete the account again.
// Usage: node mail_flow.mjs <program> <peers folder>
import { mkdtempSync, readFileSync } from 'node:fs';
import { connect as tlsConnect } from 'node:tls';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  fail, startProgram, launchBrowser, watch as watchPage, openMain, closeAll, startDovecot, stopDovecot, expectText,
} from './harness.mjs';

const [program, peers] = process.argv.slice(2);
const home = mkdtempSync(join(tmpdir(), 'corvane-browser-mail-'));
// Beside the home, not in it: dovecot's own users must reach their folder.
const imapDir = mkdtempSync(join(tmpdir(), 'corvane-browser-dovecot-'));

// Puts `message` into INBOX with IMAP APPEND, as another mail program would.
function imapAppend({ port, ca, user, password, message }) {
  return new Promise((resolve, reject) => {
    const socket = tlsConnect({ host: '127.0.0.1', port, ca, servername: 'localhost' });
    let buffered = '';
    let step = 0;
    const quote = (s) => '"' + s.replace(/["\\]/g, (c) => '\\' + c) + '"';
    socket.setEncoding('utf8');
    socket.on('error', reject);
    socket.on('data', (chunk) => {
      buffered += chunk;
      let end;
      while ((end = buffered.indexOf('\r\n')) >= 0) {
        const line = buffered.slice(0, end);
        buffered = buffered.slice(end + 2);
        if (/^a\d (NO|BAD)/.test(line)) return reject(new Error('IMAP: ' + line));
        if (step === 0 && line.startsWith('* OK')) {
          step = 1;
          socket.write(`a1 LOGIN ${quote(user)} ${quote(password)}\r\n`);
        } else if (step === 1 && line.startsWith('a1 OK')) {
          step = 2;
          socket.write(`a2 APPEND INBOX {${Buffer.byteLength(message)}}\r\n`);
        } else if (step === 2 && line.startsWith('+')) {
          step = 3;
          socket.write(message + '\r\n');
        } else if (step === 3 && line.startsWith('a2 OK')) {
          step = 4;
          socket.end('a3 LOGOUT\r\n');
          resolve();
        }
      }
    });
  });
}

const { tlsPort } = await startDovecot(peers, imapDir);

let child = null;
let browser = null;
try {
  const user = readFileSync(join(imapDir, 'user'), 'utf8').trim();
  const password = readFileSync(join(imapDir, 'password'), 'utf8').trim();
  const body = 'Hallo aus dem Browser-Test.\nZweite Zeile mit <b>Zeichen</b> & mehr.';
  const message = [
    'From: Erika Muster <erika@example.test>',
    `To: ${user}@example.test`,
    'Subject: Willkommen im Browser',
    'Date: Tue, 15 Dec 2026 10:00:00 +0000',
    'Message-ID: <browser-flow-1@example.test>',
    'MIME-Version: 1.0',
    'Content-Type: text/plain; charset=utf-8',
    '',
    body,
    '',
  ].join('\r\n');
  await imapAppend({ port: tlsPort, ca: readFileSync(join(imapDir, 'ca.crt')), user, password, message });

  const started = await startProgram(program, home, { SSL_CERT_FILE: join(imapDir, 'ca.crt') });
  child = started.child;
  browser = await launchBrowser(home);
  const problems = [];
  const watch = (page, name) => watchPage(page, name, problems);
  const page = await openMain(browser, started.url, problems);

  // The user adds the IMAP account by hand (there is no DNS for discovery here).
  await page.click('#add-account');
  await page.waitForSelector('#add-account-form');
  await page.select('#add-account-form select[name="kind"]', 'imap_smtp');
  await page.type('#add-account-form input[name="displayName"]', 'Test');
  await page.type('#add-account-form input[name="email"]', user);
  await page.type('#add-account-form input[name="password"]', password);
  await page.type('#add-account-form input[name="imapHost"]', '127.0.0.1');
  await page.type('#add-account-form input[name="imapPort"]', String(tlsPort));
  await page.select('#add-account-form select[name="imapTls"]', 'tls');
  await page.type('#add-account-form input[name="smtpHost"]', '127.0.0.1');
  await page.type('#add-account-form input[name="smtpPort"]', '587');
  await page.select('#add-account-form select[name="smtpTls"]', 'starttls');
  // Every content the first synchronisation's notice is given is kept (the nodes put in,
  // as they were put in): the run may be over before the test looks, but the page must
  // have shown its course.
  await page.evaluate(() => {
    window.firstSyncSeen = [];
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.type !== 'childList' || !r.target.matches?.('[data-first-sync]') || !r.addedNodes.length) continue;
        const nodes = [...r.addedNodes];
        const bar = nodes.find((n) => n.nodeName === 'PROGRESS');
        window.firstSyncSeen.push(`${bar ? 'syncing' : 'end'}|${bar ? `${bar.getAttribute('value')}/${bar.getAttribute('max')}` : '-'}|${nodes.map((n) => n.textContent).join('')}`);
      }
    }).observe(document.body, { subtree: true, childList: true });
    // Until the first run has been checked, the account list the page reads says what it
    // said before that run ended: never synchronised. That is the list a page holds when
    // the scheduler's pass, having waited for the first run, begins the moment it ends.
    const realFetch = window.fetch.bind(window);
    window.staleAccounts = true;
    window.fetch = async (input, init) => {
      const answer = await realFetch(input, init);
      if (!window.staleAccounts || !String(input).endsWith('/ipc/list_accounts')) return answer;
      const read = await answer.json();
      for (const a of Array.isArray(read.ok) ? read.ok : []) a.lastSyncUtc = null;
      return new Response(JSON.stringify(read), { status: answer.status, headers: { 'Content-Type': 'application/json' } });
    };
    window.statusSeen = [];
    new MutationObserver(() => window.statusSeen.push(document.getElementById('status').textContent))
      .observe(document.getElementById('status'), { childList: true, characterData: true, subtree: true });
  });
  await page.click('dialog.cv-modal button[data-action="add"]');
  await page.waitForFunction(() => !document.querySelector('#add-account-form') ||
    document.querySelector('#add-account-form .cv-error'), { timeout: 120000 });
  const addError = await page.$eval('#add-account-form .cv-error', (e) => e.textContent).catch(() => null);
  if (addError) throw new Error('adding the account failed: ' + addError);

  // The first synchronisation showed a bar with the folder it was at, and ends with what
  // the account now holds and the program's own line.
  await page.waitForFunction(() => document.querySelector('[data-first-sync] .cv-first-sync-summary'), { timeout: 120000 })
    .catch(async () => fail('no summary of the first synchronisation; the notice went ' + JSON.stringify(await page.evaluate(() => window.firstSyncSeen))));
  await expectText(page, '[data-first-sync] .cv-first-sync-summary', `${user} ist eingerichtet: 1 Nachricht in 6 Ordnern.`, 'the summary');
  await expectText(page, '[data-first-sync] .cv-first-sync-line', `1 neue Nachricht(en) in ${user}`, 'the program\'s line under the summary');
  const course = await page.evaluate(() => window.firstSyncSeen);
  const running = course.filter((c) => c.startsWith('syncing|'));
  if (!running.some((c) => c.includes(`Erste Synchronisierung von ${user}`))) fail('the running notice has no heading: ' + JSON.stringify(course));
  for (let i = 1; i <= 6; i += 1) {
    if (!running.some((c) => c.startsWith(`syncing|${i - 1}/6|`) && c.includes(`Ordner ${i} von 6: `))) {
      fail(`folder ${i} of 6 was not shown with its bar: ` + JSON.stringify(course));
    }
  }
  // A second run right after it is no first synchronisation: it opens no notice of its own.
  const again = await page.evaluate(async () => {
    const from = window.statusSeen.length;
    const accountId = document.querySelector('[data-first-sync]').dataset.firstSync;
    const r = await fetch('/ipc/sync_account', {
      method: 'POST',
      headers: { Authorization: 'CVWindow ' + sessionStorage.getItem('cv-token'), 'Content-Type': 'application/json' },
      body: JSON.stringify({ accountId }),
    });
    return { from, answer: await r.json() };
  });
  if ('error' in again.answer) fail('the second run failed: ' + again.answer.error);
  await page.waitForFunction((from) => {
    const seen = window.statusSeen.slice(from);
    const began = seen.findIndex((s) => s.startsWith('Synchronisiere '));
    return began >= 0 && seen.slice(began + 1).includes('Bereit.');
  }, { timeout: 90000 }, again.from).catch(async () => fail('the page did not show the second run: ' + JSON.stringify(await page.evaluate(() => window.statusSeen))));
  const shownNotices = await page.$$eval('[data-first-sync]', (els) => els.length);
  if (shownNotices !== 1) fail(`${shownNotices} first-synchronisation notices after a second run`);
  await page.evaluate(() => { window.staleAccounts = false; });
  await page.click('[data-first-sync] button.cv-icon');
  await page.waitForFunction(() => !document.querySelector('[data-first-sync]'));

  // Its folders, with the inbox among them; the first synchronisation fills the inbox.
  // The list is drawn as folders arrive: the wait is on the ones it checks.
  const folderNames = () => page.$$eval('.cv-folder[data-folder-id] .cv-folder-name', (els) => els.map((e) => e.textContent));
  await page.waitForFunction((wants) => {
    const names = [...document.querySelectorAll('.cv-folder[data-folder-id] .cv-folder-name')].map((e) => e.textContent);
    return document.querySelector('.cv-folder[data-special-use="inbox"]') && wants.every((w) => names.includes(w));
  }, { timeout: 120000 }, ['Sent', 'Trash']).catch(async () => fail(`folders Sent and Trash not all among ${JSON.stringify(await folderNames())}`));
  // Clicked inside the page in one step: the folder list is redrawn whenever mail arrives.
  await page.$eval('.cv-folder[data-special-use="inbox"]', (e) => e.click());
  const row = '.cv-msg[data-message-id]';
  await page.waitForFunction((sel) => [...document.querySelectorAll(sel)].some((e) => e.textContent.includes('Willkommen im Browser')), { timeout: 120000 }, row);
  await page.$$eval(row, (els) => els.find((e) => e.textContent.includes('Willkommen im Browser')).click());
  // The body: as text, or (as here, where the program derives HTML from the text part) in
  // the sandboxed frame.
  await page.waitForSelector('#detail .cv-body-text, #detail iframe.cv-body-html', { timeout: 90000 });
  let shown;
  if (await page.$('#detail .cv-body-text')) {
    shown = await page.$eval('#detail .cv-body-text', (e) => e.textContent);
  } else {
    const frame = await (await page.$('#detail iframe.cv-body-html')).contentFrame();
    await frame.waitForFunction(() => document.body && document.body.innerText.length > 0, { timeout: 90000 });
    shown = await frame.evaluate(() => document.body.innerText);
    const scripts = await page.$eval('#detail iframe.cv-body-html', (f) => f.getAttribute('sandbox'));
    if (scripts.includes('allow-scripts') || scripts.includes('allow-same-origin')) fail('the mail frame may run scripts: ' + scripts);
  }
  if (!shown.includes('Hallo aus dem Browser-Test.') || !shown.includes('<b>Zeichen</b> & mehr.')) {
    fail('the body reads: ' + JSON.stringify(shown));
  }
  await expectText(page, '#detail .cv-subject', 'Willkommen im Browser', 'the subject');

  // A compose window opens as a page of its own, under its own token.
  const opened = browser.waitForTarget((t) => t.url().includes('/compose.html'), { timeout: 90000 });
  await page.click('#compose');
  const target = await opened;
  const compose = await target.page();
  compose.setDefaultTimeout(90000);
  watch(compose, 'compose');
  await compose.waitForSelector('#compose-form select[name="accountId"] option', { timeout: 90000 });
  if (compose.url().includes('token=')) fail('the compose window keeps its token in the address');
  const from = await compose.$eval('#compose-form select[name="accountId"]', (e) => e.selectedOptions[0]?.textContent || '');
  if (!from.includes(user)) fail('the compose window offers no sender for the account: ' + from);

  // The user deletes the account again; its folders and messages leave the page.
  await page.bringToFront();
  await page.$eval('.cv-account .cv-icon', (e) => e.click());
  await page.waitForSelector('dialog.cv-modal button[data-action="confirm"]');
  await page.click('dialog.cv-modal button[data-action="confirm"]');
  await page.waitForFunction(() => !document.querySelector('.cv-account') &&
    !document.querySelector('.cv-folder[data-folder-id]') && !document.querySelector('.cv-msg[data-message-id]'), { timeout: 90000 });

  if (problems.length) fail(problems.join('; '));
} catch (e) {
  fail(e.stack || String(e));
} finally {
  await closeAll({ browser, children: [child] });
  try {
    stopDovecot(peers, imapDir);
  } catch (e) {
    fail('dovecot did not stop: ' + e.message);
  }
  await closeAll({ dirs: [home, imapDir] });
}
if (!process.exitCode) console.log('ok');
