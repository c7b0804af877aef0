// The mail view's further tools in a real browser, on the demo account (local data, no
// server): the e-invoice and the authentication results in the message view, labels,
// snoozing and the snoozed list, a new folder renamed and deleted again, the outbox, and the
// account's trusted receiving servers, and the certificate of a certificates-only S/MIME
// message (made by openssl) taken into the key store from the message view.
// Usage: node mail_tools_page.mjs <program>
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Session, fail, tap, expectText } from './harness.mjs';

const [program] = process.argv.slice(2);
const session = new Session('mailtools');
const row = '.cv-msg[data-message-id]';

async function openMessage(page, subject) {
  await page.waitForFunction((sel, s) => [...document.querySelectorAll(sel)].some((e) => e.textContent.includes(s)), { timeout: 90000 }, row, subject);
  await page.$$eval(row, (els, s) => els.find((e) => e.textContent.includes(s)).click(), subject);
  await page.waitForFunction((s) => document.querySelector('#detail .cv-subject')?.textContent.includes(s), { timeout: 90000 }, subject);
}

async function confirmForm(page, formId, values) {
  await page.waitForSelector(`#${formId}`);
  for (const [name, value] of Object.entries(values)) {
    await page.$eval(`#${formId} [name="${name}"]`, (e, v) => { e.value = v; }, value);
  }
  await tap(page, 'dialog.cv-modal button[data-action="confirm"]');
  await page.waitForFunction((id) => !document.querySelector(`#${id}`) || document.querySelector(`#${id} .cv-error`), { timeout: 90000 }, formId);
  const problem = await Session.text(page, `#${formId} .cv-error`);
  if (problem) throw new Error(`${formId}: ${problem}`);
}

const folderButton = (page, name) => page.$$eval('.cv-folder[data-folder-id]', (els, n) => {
  const el = els.find((e) => e.querySelector('.cv-folder-name').textContent === n);
  if (el) el.click();
  return Boolean(el);
}, name);

await session.run(async () => {
  const page = await session.start(program);
  await tap(page, '#seed-demo');
  await page.waitForSelector('.cv-account', { timeout: 90000 });

  // The e-invoice and its sender's passing authentication.
  await openMessage(page, 'RE-2026-4819');
  // Amounts and dates as the German interface writes them.
  await expectText(page, '#detail #invoice', /^(?=[^]*RE-2026-4819)(?=[^]*1\.761,20\u00a0€)(?=[^]*281,20\u00a0€)(?=[^]*05\.12\.2026)/, 'the invoice');
  const results = await page.$$eval('#detail #auth-badges [data-auth]', (els) => els.map((e) => `${e.dataset.auth}=${e.dataset.result}`));
  if (results.join(' ') !== 'spf=pass dkim=pass dmarc=pass') fail('the invoice shows ' + results.join(' '));

  // Labels.
  await tap(page, '#detail button[data-action="labels"]');
  await confirmForm(page, 'message-labels-form', { labels: 'Rechnung, ZUGFeRD, Geprüft' });
  const labelled = await page.evaluate(async () => {
    const { call } = await import('/assets/bridge.js');
    const id = document.querySelector('.cv-msg.cv-selected').dataset.messageId;
    return (await call('get_message_detail', { messageId: id })).summary.labels;
  });
  if (JSON.stringify(labelled) !== JSON.stringify(['Rechnung', 'ZUGFeRD', 'Geprüft'])) fail('labels stored: ' + JSON.stringify(labelled));
  // The opened message shows them too.
  await page.waitForFunction(() => [...document.querySelectorAll('#detail #detail-labels .cv-label')].map((e) => e.textContent).join('|') === 'Rechnung|ZUGFeRD|Geprüft', { timeout: 90000 })
    .catch(async () => fail('the detail shows the labels ' + JSON.stringify(await Session.text(page, '#detail #detail-labels'))));

  // The lookalike sender fails every check.
  await openMessage(page, 'Demo-Schutztest');
  const failed = await page.$$eval('#detail #auth-badges [data-auth]', (els) => els.map((e) => `${e.dataset.auth}=${e.dataset.result}`));
  if (failed.join(' ') !== 'spf=fail dkim=fail dmarc=fail') fail('the lookalike shows ' + failed.join(' '));

  // Snooze a message: it leaves the list and waits in the snoozed list until brought back.
  await openMessage(page, 'GoBD');
  await tap(page, '#detail button[data-action="snooze"]');
  await confirmForm(page, 'message-snooze-form', {});
  await page.waitForFunction((sel) => ![...document.querySelectorAll(sel)].some((e) => e.textContent.includes('GoBD')), { timeout: 90000 }, row);
  await tap(page, '#snoozed');
  await page.waitForSelector('#snoozed-list li[data-message-id]', { timeout: 90000 });
  await tap(page, '#snoozed-list button[data-action="unsnooze"]');
  await page.waitForFunction(() => document.querySelector('#snoozed-list')?.textContent === 'Keine Nachricht ist zurückgestellt.', { timeout: 90000 });
  await tap(page, 'dialog.cv-modal footer button');
  await page.waitForFunction((sel) => [...document.querySelectorAll(sel)].some((e) => e.textContent.includes('GoBD')), { timeout: 90000 }, row);

  // A new folder under the archive, renamed, then deleted.
  if (!(await folderButton(page, 'Archiv'))) throw new Error('no archive folder');
  await page.waitForSelector('#folder-new');
  await tap(page, '#folder-new');
  await confirmForm(page, 'folder-new-form', { name: 'Projekte' });
  await page.waitForFunction(() => [...document.querySelectorAll('.cv-folder-name')].some((e) => e.textContent === 'Projekte'), { timeout: 90000 });
  await folderButton(page, 'Projekte');
  await page.waitForFunction(() => document.querySelector('.cv-folder.cv-selected .cv-folder-name')?.textContent === 'Projekte');
  await tap(page, '#folder-rename');
  await confirmForm(page, 'folder-rename-form', { newName: 'Projekte 2026' });
  await page.waitForFunction(() => [...document.querySelectorAll('.cv-folder-name')].some((e) => e.textContent === 'Projekte 2026'), { timeout: 90000 });
  await folderButton(page, 'Projekte 2026');
  await page.waitForFunction(() => document.querySelector('.cv-folder.cv-selected .cv-folder-name')?.textContent === 'Projekte 2026');
  await tap(page, '#folder-delete');
  await page.waitForSelector('dialog.cv-modal button[data-action="confirm"]');
  await tap(page, 'dialog.cv-modal button[data-action="confirm"]');
  await page.waitForFunction(() => ![...document.querySelectorAll('.cv-folder-name')].some((e) => e.textContent.startsWith('Projekte')), { timeout: 90000 });

  // The outbox is empty.
  await tap(page, '#outbox');
  await expectText(page, '#outbox-list', 'Der Postausgang ist leer.', 'the outbox');
  await page.$$eval('dialog.cv-modal footer button', (els) => els.find((b) => !b.dataset.action).click());
  await page.waitForFunction(() => !document.querySelector('dialog.cv-modal'), { timeout: 90000 });

  // The account's trusted receiving servers: a wrong id is refused in the dialog, the right
  // ones are kept as written, lower-cased, and shown again on the next opening.
  await tap(page, '.cv-account button[data-action="account-settings"]');
  await page.waitForSelector('#account-settings-form [name="authservId"]', { timeout: 90000 });
  await page.$eval('#account-settings-form [name="authservId"]', (e) => { e.value = 'mx.example.net; <bad>'; });
  await tap(page, 'dialog.cv-modal button[data-action="confirm"]');
  await expectText(page, '#account-settings-form .cv-error', 'Ungültige Kennung des empfangenden Servers: "<bad>"', 'the refused id');
  await page.$$eval('dialog.cv-modal footer button', (els) => els.find((b) => !b.dataset.action).click());
  await page.waitForFunction(() => !document.querySelector('dialog.cv-modal'), { timeout: 90000 });
  await tap(page, '.cv-account button[data-action="account-settings"]');
  await confirmForm(page, 'account-settings-form', { authservId: 'mx.example.net, Relay.Example.org' });
  await tap(page, '.cv-account button[data-action="account-settings"]');
  await page.waitForFunction(() => document.querySelector('#account-settings-form [name="authservId"]')?.value === 'mx.example.net, relay.example.org', { timeout: 90000 });
  await expectText(page, '#authserv-trusted', 'Vertraut: mx.example.net, relay.example.org', 'the trusted ids');
  await page.$$eval('dialog.cv-modal footer button', (els) => els.find((b) => !b.dataset.action).click());
  await page.waitForFunction(() => !document.querySelector('dialog.cv-modal'), { timeout: 90000 });

  // A certificates-only message: its .p7c part goes into the key store from the message view.
  const cert = (name) => join(session.home, name);
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', cert('z.key'), '-out', cert('z.pem'),
    '-days', '30', '-subj', '/CN=Zora Zert/emailAddress=zora@example.org', '-addext', 'subjectAltName=email:zora@example.org'], { stdio: 'ignore' });
  execFileSync('openssl', ['crl2pkcs7', '-nocrl', '-certfile', cert('z.pem'), '-outform', 'DER', '-out', cert('z.p7c')], { stdio: 'ignore' });
  const p7c = readFileSync(cert('z.p7c')).toString('base64').replace(/.{76}/g, '$&\r\n');
  writeFileSync(cert('zert.eml'), 'From: Zora Zert <zora@example.org>\r\nTo: demo@example.org\r\nSubject: Mein Zertifikat\r\n' +
    'Date: Mon, 4 May 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n' +
    'Content-Type: application/pkcs7-mime; smime-type=certs-only; name=smime.p7c\r\n' +
    'Content-Disposition: attachment; filename=smime.p7c\r\nContent-Transfer-Encoding: base64\r\n\r\n' + p7c + '\r\n');
  await tap(page, '.cv-account button[data-action="import-mail"]');
  await Session.answerDialog(page, cert('zert.eml'));
  await page.waitForSelector('#notices [data-import="done"]', { timeout: 90000 });
  await Session.submit(page, 'messages-search', { query: 'Zertifikat' });
  await openMessage(page, 'Mein Zertifikat');
  await tap(page, '#detail button[data-action="import-certificate"]');
  await expectText(page, '#detail [data-imported-cert]', 'Importiert: Zora Zert <zora@example.org>', 'the imported certificate');
  const stored = await page.evaluate(async () => {
    const { call } = await import('/assets/bridge.js');
    return (await call('crypto_list_keys', {})).filter((k) => k.email === 'zora@example.org').map((k) => k.protocol);
  });
  if (JSON.stringify(stored) !== JSON.stringify(['smime'])) fail('the key store holds ' + JSON.stringify(stored));
  session.checkProblems();
});
