// Chat, cloud files and meetings in a real browser against the scripted stand-in of our
// server's REST API on 127.0.0.1: the channel list with unread counts after the first
// synchronisation, a channel's messages with a meeting link that opens its window, the
// file spaces with folders, a download and an upload through the file dialogs, a failed
// download shown with the program's text, and cloud files attached in a compose window.
// Usage: node server_pages.mjs <program> <peers folder>
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  fail, check, closeAll, startProgram, stopProcess, expectText, launchBrowser, openMain, answerFileDialog, textOf,
  waitForText, clickText, tap, startFakeServer, watch,
} from './harness.mjs';

const [program, peers] = process.argv.slice(2);
const home = mkdtempSync(join(tmpdir(), 'corvane-browser-server-'));
const fakeDir = mkdtempSync(join(tmpdir(), 'corvane-browser-server-fake-'));

const json = (body, status = 200) => ({ status, body: JSON.stringify(body) });
const route = (method, path, ...responses) => ({ method, path, responses });

let child = null;
let browser = null;
let fake = null;
try {
  fake = await startFakeServer(peers, fakeDir);
  const meeting = `https://127.0.0.1:${fake.https}/meet/standup`;
  const routes = [
    route('POST', '/api/auth/login', json({ token: 'tok' })),
    route('GET', '/api/mail/folders', json([{ id: 'in', name: 'Posteingang', specialUse: 'INBOX' }])),
    route('GET', '/api/mail/folders/in/messages', json([])),
    route('GET', '/api/mail/calendar/events', json([])),
    route('GET', '/api/mail/contacts', json([{ uid: 'k1', hrefName: 'k1', fullName: 'Karla Kontakt', email: 'karla@example.org' }])),
    route('GET', '/api/mail/tasks', json([])),
    route('GET', '/api/mail/notes', json([])),
    route('GET', '/api/mail/chat/channels', json({
      channels: [
        { id: 'c1', name: 'Allgemein', unreadCount: 3, lastMessageAtUtc: '2026-12-16T10:00:00Z' },
        { id: 'c2', name: 'Projekt Nord', unreadCount: 0, lastMessageAtUtc: '2026-12-15T10:00:00Z' },
      ],
    })),
    route('GET', '/api/mail/chat/channels/c1/messages', json({
      messages: [
        { id: 'm1', createdAtUtc: '2026-12-16T09:00:00Z', author: { name: 'Erika' }, text: 'Guten Morgen zusammen' },
        { id: 'm2', createdAtUtc: '2026-12-16T09:30:00Z', author: { name: 'Jonas' }, text: `Zum Meeting: ${meeting}` },
      ],
    })),
    route('GET', '/api/files/spaces', json([{ id: 'me', name: 'Meine Dateien', kind: 'personal' }, { id: 'team', name: 'Team', kind: 'shared' }])),
    route('GET', '/api/files/list?space=me&path=%2F', json({
      files: [
        { name: 'Berichte', path: '/Berichte', isFolder: true },
        { name: 'notiz.txt', path: '/notiz.txt', size: 12, modifiedAtUtc: '2026-12-01T08:00:00Z' },
        { name: 'kaputt.pdf', path: '/kaputt.pdf', size: 99 },
      ],
    })),
    route('GET', '/api/files/list?space=me&path=%2FBerichte', json({ files: [{ name: 'Q4.txt', path: '/Berichte/Q4.txt', size: 19 }] })),
    route('GET', '/api/files/download?space=me&path=%2FBerichte%2FQ4.txt', { status: 200, headers: [['Content-Type', 'text/plain']], body: 'Inhalt des Berichts' }),
    route('GET', '/api/files/download?space=me&path=%2Fnotiz.txt', { status: 200, headers: [['Content-Type', 'text/plain']], body: 'Notiz-Inhalt\n' }),
    route('GET', '/api/files/download?space=me&path=%2Fkaputt.pdf', { status: 404, body: 'weg' }),
    route('PUT', '/api/files/content', json({ saved: true })),
  ];
  writeFileSync(join(fakeDir, 'routes.json'), JSON.stringify({ routes }));
  const requests = () => readFileSync(join(fakeDir, 'requests.jsonl'), 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));

  const started = await startProgram(program, home);
  child = started.child;
  // The meeting page comes from the stand-in, whose certificate no browser knows.
  browser = await launchBrowser(home, ['--ignore-certificate-errors']);
  const problems = [];
  const page = await openMain(browser, started.url, problems);

  // An account on our server.
  await tap(page, '#add-account');
  await page.waitForSelector('#add-account-form');
  await page.select('#add-account-form select[name="kind"]', 'corvane');
  await page.type('#add-account-form input[name="displayName"]', 'Firma');
  await page.type('#add-account-form input[name="email"]', 'me@example.org');
  await page.type('#add-account-form input[name="password"]', 'srv-password');
  await page.type('#add-account-form input[name="serverUrl"]', `http://127.0.0.1:${fake.http}`);
  await tap(page, 'dialog.cv-modal button[data-action="add"]');
  await page.waitForFunction(() => !document.querySelector('#add-account-form') ||
    document.querySelector('#add-account-form .cv-error'), { timeout: 120000 });
  const addError = await textOf(page, '#add-account-form .cv-error');
  if (addError) throw new Error('adding the account failed: ' + addError);

  // ----- chat -----
  // The first synchronisation caches the channels; the navigation shows their unread total.
  await page.waitForFunction(() => document.querySelector('#nav-chat .cv-count')?.textContent === '3', { timeout: 120000 });
  await tap(page, '#nav-chat');
  // The list is drawn as the channels arrive: the wait is on the whole list it then checks.
  const channelCounts = () => page.$$eval('#chat-channels .cv-channel', (els) => els.map((e) => [e.dataset.channelId, e.querySelector('.cv-count')?.textContent || '']));
  const wantCounts = JSON.stringify([['c1', '3'], ['c2', '']]);
  await page.waitForFunction((want) => JSON.stringify([...document.querySelectorAll('#chat-channels .cv-channel')]
    .map((e) => [e.dataset.channelId, e.querySelector('.cv-count')?.textContent || ''])) === want, { timeout: 90000 }, wantCounts)
    .catch(async () => fail('the channels read ' + JSON.stringify(await channelCounts())));
  await tap(page, '#chat-channels .cv-channel[data-channel-id="c1"]');
  await waitForText(page, '#chat-messages .cv-chat-message', 'Guten Morgen zusammen');
  await waitForText(page, '#chat-messages .cv-chat-message', 'Zum Meeting');
  // The meeting link opens the meeting's own window on the checked address.
  const opened = browser.waitForTarget((t) => t.url().startsWith(meeting), { timeout: 90000 });
  await tap(page, `#chat-messages .cv-meeting[data-meeting-url="${meeting}"]`);
  await opened;

  // ----- cloud files -----
  await tap(page, '#nav-cloud');
  await waitForText(page, '#cloud-files .cv-file', 'notiz.txt');
  await clickText(page, '#cloud-files .cv-file-name', 'Berichte');
  await waitForText(page, '#cloud-files .cv-file', 'Q4.txt');
  await expectText(page, '#cloud-path', /Berichte/, 'the path');

  // Download into a file the user picks.
  const saved = join(home, 'Q4-lokal.txt');
  await page.$$eval('#cloud-files .cv-file', (els) => els.find((e) => e.textContent.includes('Q4.txt')).querySelector('.cv-file-download').click());
  await answerFileDialog(page, [saved]);
  await page.waitForSelector('#cloud-status .cv-ok', { timeout: 90000 });
  check(readFileSync(saved, 'utf8') === 'Inhalt des Berichts', 'the downloaded file reads ' + readFileSync(saved, 'utf8'));

  // Upload of a picked file into the open folder.
  const upload = join(home, 'neu.txt');
  writeFileSync(upload, 'hochgeladen');
  await tap(page, '#cloud-upload');
  await answerFileDialog(page, [upload]);
  await waitForText(page, '#cloud-status .cv-ok', '1 Datei(en) hochgeladen.');
  const put = requests().find((r) => r.method === 'PUT');
  check(put && put.path === '/api/files/content?space=me&path=%2FBerichte%2Fneu.txt&overwrite=1' && put.body === 'hochgeladen',
    'the upload went as ' + JSON.stringify(put));

  // A download the server refuses: the program's text, as it sent it.
  await tap(page, '#cloud-path .cv-crumb[data-path="/"]');
  await waitForText(page, '#cloud-files .cv-file', 'kaputt.pdf');
  await page.$$eval('#cloud-files .cv-file', (els) => els.find((e) => e.textContent.includes('kaputt.pdf')).querySelector('.cv-file-download').click());
  await answerFileDialog(page, [join(home, 'kaputt.pdf')]);
  await expectText(page, '#cloud-status .cv-error', 'Download fehlgeschlagen (HTTP 404)', 'the failed download');

  // ----- cloud files into a compose window -----
  const composeOpened = browser.waitForTarget((t) => t.url().includes('/compose.html'), { timeout: 90000 });
  await tap(page, '#compose');
  const compose = await (await composeOpened).page();
  compose.setDefaultTimeout(90000);
  await watch(compose, 'compose', problems);
  await compose.waitForSelector('#attach-cloud', { timeout: 90000 });
  await tap(compose, '#attach-cloud');
  await waitForText(compose, '#cloud-pick-files .cv-file', 'notiz.txt');
  await compose.$$eval('#cloud-pick-files .cv-file', (els) => els.find((e) => e.textContent.includes('notiz.txt')).querySelector('.cv-file-pick').click());
  await tap(compose, 'dialog.cv-modal button[data-action="attach"]');
  await compose.waitForSelector('#compose-attachments li[data-file-name="notiz.txt"]', { timeout: 90000 });
  check(requests().some((r) => r.path === '/api/files/download?space=me&path=%2Fnotiz.txt'), 'the compose window fetched no file');
  // Recipients from the address book: the typed address is completed, the earlier kept.
  await compose.type('#compose-form input[name="to"]', 'a@example.org, karl');
  await compose.waitForFunction(() => [...document.querySelectorAll('#suggest-to option')].some((o) => o.value === 'a@example.org, karla@example.org'), { timeout: 90000 });

  if (problems.length) fail(problems.join('; '));
} catch (e) {
  fail(e.stack || String(e));
} finally {
  await closeAll({ browser, children: [child] });
  if (fake) await stopProcess(fake.child, 'fake_http_server.py');
  rmSync(home, { recursive: true, force: true });
  rmSync(fakeDir, { recursive: true, force: true });
}
if (!process.exitCode) console.log('ok');
