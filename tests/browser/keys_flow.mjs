// Keys and signed mail in a real browser, against dovecot (IMAP), aiosmtpd (SMTP with
// STARTTLS) and gpg: import an own OpenPGP key made by gpg and a contact's public key on
// the keys page, see both keys' state in a compose window, send a signed message, and
// check with gpg that the message aiosmtpd received carries a good signature.
// Usage: node keys_flow.mjs <program> <peers folder>
import { spawn, execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { Session, fail, tap, within, waitForFile, stopProcess, startDovecot, stopDovecot, expectText } from './harness.mjs';

const [program, peers] = process.argv.slice(2);
const session = new Session('keys');
const imapDir = mkdtempSync(join(tmpdir(), 'corvane-browser-keys-dovecot-'));
const smtpDir = mkdtempSync(join(tmpdir(), 'corvane-browser-keys-smtp-'));
const gpgHome = join(session.home, 'gnupg');
mkdirSync(gpgHome, { mode: 0o700 });
const gpg = (args, input) => execFileSync('gpg', ['--homedir', gpgHome, '--batch', '--yes', '--pinentry-mode', 'loopback', '--passphrase', '', ...args],
  { input, encoding: 'utf8', stdio: ['pipe', 'pipe', 'pipe'] });

const { tlsPort } = await startDovecot(peers, imapDir);
let smtp = null;

try {
  const user = readFileSync(join(imapDir, 'user'), 'utf8').trim();
  const password = readFileSync(join(imapDir, 'password'), 'utf8').trim();
  const email = `${user}@example.test`;
  const friend = 'freund@example.test';

  // aiosmtpd serves dovecot's certificate, so that one test CA (in SSL_CERT_FILE) is
  // trusted for both.
  copyFileSync(join(imapDir, 'ca.crt'), join(smtpDir, 'ca.pem'));
  copyFileSync(join(imapDir, 'server.crt'), join(smtpDir, 'server.pem'));
  copyFileSync(join(imapDir, 'server.key'), join(smtpDir, 'server.key'));
  smtp = spawn('/usr/bin/python3', [join(peers, 'smtp_peer.py'), smtpDir, 'starttls', user, password], { stdio: ['ignore', 'pipe', 'inherit'], detached: true });
  const smtpPort = await within(60000, 'no SMTP peer within 60 s', (resolve, reject) => {
    createInterface({ input: smtp.stdout }).on('line', (l) => { const m = /^READY (\d+)/.exec(l); if (m) resolve(Number(m[1])); });
    smtp.once('exit', () => reject(new Error('the SMTP peer ended early')));
  });

  gpg(['--quick-gen-key', `Test Sender <${email}>`, 'default', 'default', 'never']);
  gpg(['--quick-gen-key', `Freund <${friend}>`, 'default', 'default', 'never']);
  const ownSecret = gpg(['--armor', '--export-secret-keys', email]);
  const friendPublic = gpg(['--armor', '--export', friend]);

  const page = await session.start(program, { SSL_CERT_FILE: join(imapDir, 'ca.crt') });

  // The account: IMAP on dovecot, SMTP on aiosmtpd.
  await page.click('#add-account');
  await page.waitForSelector('#add-account-form');
  await page.select('#add-account-form select[name="kind"]', 'imap_smtp');
  await page.type('#add-account-form input[name="displayName"]', 'Test Sender');
  await page.type('#add-account-form input[name="email"]', email);
  await page.type('#add-account-form input[name="password"]', password);
  await page.type('#add-account-form input[name="username"]', user);
  await page.type('#add-account-form input[name="imapHost"]', '127.0.0.1');
  await page.type('#add-account-form input[name="imapPort"]', String(tlsPort));
  await page.select('#add-account-form select[name="imapTls"]', 'tls');
  await page.type('#add-account-form input[name="smtpHost"]', 'localhost');
  await page.type('#add-account-form input[name="smtpPort"]', String(smtpPort));
  await page.select('#add-account-form select[name="smtpTls"]', 'starttls');
  await page.click('dialog.cv-modal button[data-action="add"]');
  await page.waitForFunction(() => !document.querySelector('#add-account-form') || document.querySelector('#add-account-form .cv-error'), { timeout: 120000 });
  const addError = await Session.text(page, '#add-account-form .cv-error');
  if (addError) throw new Error('adding the account failed: ' + addError);

  // The keys page: import both keys. Clicked inside the page in one step: while the first
  // synchronisation runs, the status line's text changes with every folder, and the bar
  // can move under a click aimed from outside.
  await tap(page, '#nav-keys');
  await page.waitForSelector('#keys-import-pgp');
  await expectText(page, '#keys-empty', 'Noch keine Schlüssel.', 'the key list of a fresh home');
  // The list above the forms is drawn anew when a key arrives: the form is filled and sent
  // in one step of the page, and its answer read in one more.
  const importKey = async (armored) => {
    await Session.submit(page, 'keys-import-pgp', { armored });
    const answer = await page.waitForFunction(() => {
      const e = document.querySelector('#keys-import-pgp .cv-ok, #keys-import-pgp .cv-error');
      return e && e.className + ': ' + e.textContent;
    }, { timeout: 90000 });
    return answer.jsonValue();
  };
  for (const armored of [ownSecret, friendPublic]) {
    const answer = await importKey(armored);
    if (!answer.startsWith('cv-ok')) fail('importing a key reads ' + answer);
  }
  // Garbage is refused with the program's own text.
  const refusal = await importKey('kein Schlüssel');
  if (!refusal.startsWith('cv-error')) fail('importing garbage reads ' + refusal);
  await expectText(page, `#keys-table tr[data-email="${email}"]`, /Eigener Schlüssel/, 'the own key row');
  await expectText(page, `#keys-table tr[data-email="${friend}"]`, /Kontakt/, 'the contact key row');

  // A compose window shows both keys' state; the message goes out signed.
  const opened = session.browser.waitForTarget((t) => t.url().includes('/compose.html'), { timeout: 90000 });
  await tap(page, '#compose');
  const compose = await (await opened).page();
  compose.setDefaultTimeout(90000);
  await session.watch(compose, 'compose');
  await compose.waitForSelector('#compose-form select[name="accountId"] option', { timeout: 90000 });
  await compose.waitForSelector('#compose-key-state [data-own="openpgp"][data-has="true"]', { timeout: 90000 });
  await compose.type('#compose-form input[name="to"]', friend);
  // The recipient's line is drawn first and its key's state once the program answered: the
  // wait is on that state.
  const badges = (f) => compose.$eval(`#compose-key-state li[data-recipient="${f}"]`, (e) => [...e.querySelectorAll('.cv-badge')].map((b) => b.className)).catch(() => null);
  await compose.waitForFunction((f) => document.querySelector(`#compose-key-state li[data-recipient="${f}"] .cv-badge`)?.className.includes('cv-badge-ok'), { timeout: 90000 }, friend)
    .catch(async () => fail('the recipient key state reads ' + JSON.stringify(await badges(friend))));
  await compose.type('#compose-form input[name="subject"]', 'Signierter Gruß');
  await compose.type('#compose-form textarea[name="body"]', 'Diese Nachricht ist signiert.');
  await compose.click('#compose-form input[name="sign"]');
  await compose.click('#send');

  const receivedFile = await waitForFile(smtpDir, /^received-\d+\.json$/).catch(() => null);
  const received = receivedFile ? JSON.parse(readFileSync(receivedFile, 'utf8')) : null;
  if (!received) {
    const outbox = await page.evaluate(async () => {
      const { call } = await import('/assets/bridge.js');
      return JSON.stringify((await call('list_outbox')).map((i) => [i.status, i.lastError]));
    });
    const status = compose.isClosed() ? '(window closed)' : await Session.text(compose, '#compose-status');
    throw new Error(`aiosmtpd received nothing; compose says ${status}; outbox ${outbox}`);
  }
  if (JSON.stringify(received.rcpt_tos) !== JSON.stringify([friend])) fail('recipients: ' + JSON.stringify(received.rcpt_tos));
  const data = received.data;
  if (!/Content-Type: multipart\/signed;[^]*protocol="application\/pgp-signature"/i.test(data)) fail('the message is not PGP/MIME signed:\n' + data.slice(0, 600));

  // gpg checks the detached signature over the first part, byte for byte.
  const boundary = /boundary="?([^";\r\n]+)"?/i.exec(data)[1];
  const pieces = data.split('--' + boundary);
  const signedPart = pieces[1].replace(/^\r?\n/, '').replace(/\r?\n$/, '').replace(/\r?\n/g, '\r\n');
  const signature = /-----BEGIN PGP SIGNATURE-----[^]*?-----END PGP SIGNATURE-----/.exec(pieces[2])[0];
  writeFileSync(join(session.home, 'part'), signedPart);
  writeFileSync(join(session.home, 'part.asc'), signature);
  try {
    const out = execFileSync('gpg', ['--homedir', gpgHome, '--batch', '--status-fd', '1', '--verify', join(session.home, 'part.asc'), join(session.home, 'part')], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    if (!out.includes('[GNUPG:] GOODSIG')) fail('gpg does not call the signature good:\n' + out);
  } catch (e) {
    fail('gpg refuses the signature: ' + (e.stdout || '') + (e.stderr || ''));
  }
  session.checkProblems();
} catch (e) {
  fail(e.stack || String(e));
} finally {
  try {
    execFileSync('gpgconf', ['--homedir', gpgHome, '--kill', 'all'], { stdio: 'ignore' });
  } catch {
    // no agent was started
  }
  await session.stop();
  await stopProcess(smtp, 'smtp_peer.py');
  try {
    stopDovecot(peers, imapDir);
  } catch (e) {
    fail('dovecot did not stop: ' + e.message);
  }
  rmSync(imapDir, { recursive: true, force: true });
  rmSync(smtpDir, { recursive: true, force: true });
}
if (!process.exitCode) console.log('ok');
