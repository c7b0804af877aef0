// When the servers say no, against dovecot on 127.0.0.1: adding an account with a wrong
// password, against a closed port, or against a server that never answers tells the user
// in plain words (the raw text as the detail), shows what it waits for and can be
// cancelled; a message whose sending fails (no SMTP server) is not taken for sent: the main
// page says so with the reason and the Outbox button counts it.
// Usage: node send_failures.mjs <program> <peers folder>
import { mkdtempSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Session, closeAll, fail, freePort, startDovecot, stopDovecot, tap } from './harness.mjs';

const [program, peers] = process.argv.slice(2);
const session = new Session('sendfail');
const imapDir = mkdtempSync(join(tmpdir(), 'corvane-browser-dovecot-'));

// A server that takes connections and never says a word.
const silent = createServer(() => {});
const sockets = new Set();
silent.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
const hangup = createServer((s) => s.destroy());

// A failed wait names the step it belongs to, so that a time-out on a busy machine says
// which state never came.
async function step(name, waiting) {
  try {
    return await waiting;
  } catch (e) {
    throw new Error(`${name}: ${e.message}`);
  }
}

async function fillAccount(page, { email, password, port, smtpPort }) {
  await tap(page, '#add-account');
  await page.waitForSelector('#add-account-form');
  await page.select('#add-account-form select[name="kind"]', 'imap_smtp');
  const values = { displayName: 'Test', email, password, imapHost: '127.0.0.1', imapPort: String(port), smtpHost: '127.0.0.1', smtpPort: String(smtpPort) };
  await page.$eval('#add-account-form', (form, v) => {
    for (const [k, value] of Object.entries(v)) form.querySelector(`[name="${k}"]`).value = value;
    form.querySelector('[name="imapTls"]').value = 'tls';
    form.querySelector('[name="smtpTls"]').value = 'none';
  }, values);
  await tap(page, 'dialog.cv-modal button[data-action="add"]');
}

const problemShown = (page) => page.waitForSelector('#add-account-form .cv-account-problem, #add-account-form .cv-error', { timeout: 180000 })
  .then(() => page.$eval('#add-account-form .cv-account-problem, #add-account-form .cv-error', (e) => ({
    kind: e.dataset.problem || null, text: e.querySelector('.cv-error')?.textContent || e.textContent, detail: e.querySelector('.cv-error-detail')?.textContent || '',
  })));

const closeDialog = (page) => page.$eval('dialog.cv-modal button[data-action="cancel"]', (b) => b.click())
  .then(() => page.waitForFunction(() => !document.querySelector('#add-account-form')));

let dovecotStarted = false;
try {
  const { tlsPort } = await startDovecot(peers, imapDir);
  dovecotStarted = true;
  const user = readFileSync(join(imapDir, 'user'), 'utf8').trim();
  const password = readFileSync(join(imapDir, 'password'), 'utf8').trim();
  const closedPort = await freePort();
  // The SMTP port hangs up at once. It stays ours for the whole test: a port that was
  // merely free a moment ago may be taken by another test's server on a busy machine,
  // which then leaves the send waiting for an answer.
  await new Promise((resolve) => hangup.listen(0, '127.0.0.1', resolve));
  const noSmtp = hangup.address().port;

  await session.run(async () => {
    const page = await session.start(program, { SSL_CERT_FILE: join(imapDir, 'ca.crt') });

    // The sentences for raw texts the servers and the program give.
    const table = [
      ['IMAP error (LOGIN): A0001 NO [AUTHENTICATIONFAILED] Authentication failed.', 'auth'],
      ['SMTP 535 5.7.8 Username and Password not accepted', 'auth'],
      ['SSL peer certificate or SSH remote key was not OK', 'certificate'],
      ['TLS handshake failed: certificate verify failed', 'certificate'],
      ['Couldn\'t connect to server: Connection refused', 'connection'],
      ['Operation timed out after 25000 milliseconds', 'connection'],
    ];
    const classified = await page.evaluate(async (cases) => {
      const { accountProblem } = await import('/assets/accounts.js');
      return cases.map(([raw]) => accountProblem(new Error(raw)).dataset.problem || null);
    }, table);
    table.forEach(([raw, want], i) => { if (classified[i] !== want) fail(`"${raw}" is told as ${classified[i]}, not ${want}`); });

    // A wrong password against the real server, then a port where nobody listens.
    const cases = [
      { name: 'wrong password', port: tlsPort, password: password + 'x', want: 'auth', sentence: 'Passwort' },
      { name: 'closed port', port: closedPort, password, want: 'connection', sentence: 'nicht erreichbar' },
    ];
    for (const c of cases) {
      await fillAccount(page, { email: user, password: c.password, port: c.port, smtpPort: noSmtp });
      const got = await step(`${c.name}: the problem shown`, problemShown(page));
      if (got.kind !== c.want || !got.text.includes(c.sentence) || !got.detail) fail(`${c.name}: ${JSON.stringify(got)}`);
      await step(`${c.name}: the dialog closed`, closeDialog(page));
    }

    // A server that never answers: the dialog says what it waits for, and Cancel ends it.
    await fillAccount(page, { email: user, password, port: silent.address().port, smtpPort: noSmtp });
    await step('silent server: the progress line', page.waitForSelector('#add-account-progress'));
    const waitingFor = await Session.text(page, '#add-account-progress');
    if (!waitingFor.includes('127.0.0.1:' + silent.address().port)) fail('the progress line reads ' + waitingFor);
    await step('silent server: the dialog closed', closeDialog(page));
    // The program still waits for that server; it hangs up now, so that the attempt ends.
    for (const s of sockets) s.destroy();

    // The right account, whose SMTP server is missing: sending fails and says so.
    await fillAccount(page, { email: user, password, port: tlsPort, smtpPort: noSmtp });
    await step('right account: the dialog done', page.waitForFunction(() => !document.querySelector('#add-account-form') || document.querySelector('#add-account-form .cv-error'), { timeout: 180000 }));
    if (await page.$('#add-account-form .cv-error')) throw new Error('adding the account failed: ' + await Session.text(page, '#add-account-form .cv-error'));
    await step('right account: listed', page.waitForSelector('.cv-account'));
    const opened = session.browser.waitForTarget((t) => t.url().includes('/compose.html'), { timeout: 180000 });
    // Clicked inside the page: a mouse click aims at coordinates first, and a page that
    // redraws meanwhile on a busy machine can swallow it.
    await tap(page, '#compose');
    const compose = await step('the compose window opened', opened.then((t) => t.page()));
    compose.setDefaultTimeout(90000);
    await session.watch(compose, 'compose');
    await step('compose: the account offered', compose.waitForSelector('#compose-form select[name="accountId"] option'));
    await compose.type('#compose-form input[name="to"]', 'erika@example.test');
    await compose.type('#compose-form input[name="subject"]', 'Geht nicht raus');
    await compose.type('#compose-form textarea[name="body"]', 'Kein SMTP-Server da.');
    await compose.click('#send');
    await step('the failed-send notice', page.waitForSelector('#notices [data-outbox-failed]', { timeout: 180000 }));
    const notice = await page.$eval('#notices [data-outbox-failed]', (e) => ({ text: e.textContent, detail: e.querySelector('.cv-error-detail').textContent }));
    if (!notice.text.includes('Geht nicht raus') || !notice.detail) fail('the failed send reads: ' + JSON.stringify(notice));
    await step('the outbox count', page.waitForFunction(() => document.getElementById('outbox-count')?.textContent === '1' && !document.getElementById('outbox-count').hidden));
    // The reason in the outbox is the same.
    await tap(page, '#notices [data-outbox-failed] button');
    await step('the outbox reason', page.waitForSelector('#outbox-list li[data-outbox-id] .cv-error'));
    session.checkProblems();
  });
} catch (e) {
  fail(e.stack || String(e));
} finally {
  for (const s of sockets) s.destroy();
  await new Promise((resolve) => silent.close(resolve));
  if (hangup.listening) await new Promise((resolve) => hangup.close(resolve));
  if (dovecotStarted) {
    try {
      stopDovecot(peers, imapDir);
    } catch (e) {
      fail('dovecot did not stop: ' + e.message);
    }
  }
  await session.stop();
  await closeAll({ dirs: [imapDir] });
}
