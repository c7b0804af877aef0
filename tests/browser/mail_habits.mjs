// The mail view's habits that people expect, on the demo account: a tab without the key
// says so and where the address is, a second tab on the same address does not take the
// event stream away, the account's own folders offer no rename, move or delete, inline
// images of a message show, the keyboard works the list, and the page has its landmark,
// heading, labelled search and the unread count in the tab title; an English page tells
// the password rule in English and says while encryption is being switched on.
// Usage: node mail_habits.mjs <program>
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Session, fail, tap } from './harness.mjs';

const [program] = process.argv.slice(2);
const session = new Session('habits');
const row = '.cv-msg[data-message-id]';

// A 2x2 red PNG as the logo of a signature.
const kLogo = 'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEklEQVR4nGP4z8DAwMDAwMAAAA0AAe3kQzUAAAAASUVORK5CYII=';
const related = [
  'From: Lea Brandt <lea@brandt.example>',
  'To: jana@example.test',
  'Subject: Signatur mit Logo',
  'Date: Wed, 16 Dec 2026 09:00:00 +0000',
  'Message-ID: <cid-logo-1@brandt.example>',
  'MIME-Version: 1.0',
  'Content-Type: multipart/related; boundary="rel"',
  '',
  '--rel',
  'Content-Type: text/html; charset=utf-8',
  '',
  '<p>Viele Grüße</p><img id="logo" src="cid:logo.1@brandt.example" alt="Logo">',
  '--rel',
  'Content-Type: image/png',
  'Content-Transfer-Encoding: base64',
  'Content-ID: <logo.1@brandt.example>',
  'Content-Disposition: inline; filename="logo.png"',
  '',
  kLogo,
  '--rel--',
  '',
].join('\r\n');

await session.run(async () => {
  const page = await session.start(program);
  await tap(page, '#seed-demo');
  await page.waitForFunction((sel) => [...document.querySelectorAll(sel)].some((e) => e.textContent.includes('RE-2026-4819')), {}, row);

  // Landmark, heading, labelled search; the unread inbox count in the title and on "all inboxes".
  const shape = await page.evaluate(() => ({
    main: Boolean(document.querySelector('main')),
    heading: document.querySelector('h1')?.textContent || '',
    search: document.querySelector('#messages-search input[name="query"]')?.getAttribute('aria-label') || '',
    emoji: [...document.querySelectorAll('.cv-msg-subject')].some((e) => /\u{1F4CE}/u.test(e.textContent)),
  }));
  if (!shape.main || !shape.heading || !shape.search) fail('the page lacks landmark, heading or search label: ' + JSON.stringify(shape));
  if (shape.emoji) fail('the attachment marker still needs an emoji font');
  await page.waitForFunction(() => /^\(\d+\) /.test(document.title) && document.getElementById('unified-unread'));
  const counted = await page.evaluate(() => ({ title: document.title, unified: document.getElementById('unified-unread').textContent }));
  if (!counted.title.startsWith(`(${counted.unified}) `)) fail('title and all inboxes disagree: ' + JSON.stringify(counted));

  // The inbox offers no rename, move or delete; a folder of the user's own does, named plainly.
  await page.$$eval('.cv-folder[data-special-use="inbox"]', (els) => els[0].click());
  await page.waitForSelector('#folder-bar #folder-mark-read');
  const inboxTools = await page.$$eval('#folder-bar button', (els) => els.map((b) => b.id));
  for (const id of ['folder-rename', 'folder-move', 'folder-delete']) if (inboxTools.includes(id)) fail('the inbox offers ' + id);
  await tap(page, '#folder-new');
  await page.waitForSelector('#folder-new-form');
  // Enter in the dialog's field does what its main button does.
  await page.focus('#folder-new-form [name="name"]');
  await page.keyboard.type('Projekte');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => [...document.querySelectorAll('.cv-folder-name')].some((e) => e.textContent === 'Projekte'));
  await page.$$eval('.cv-folder[data-folder-id]', (els) => els.find((e) => e.querySelector('.cv-folder-name').textContent === 'Projekte').click());
  await page.waitForSelector('#folder-bar #folder-delete');
  const deleteLabel = await Session.text(page, '#folder-bar #folder-delete');
  if (deleteLabel !== 'Ordner löschen') fail('the folder delete button reads ' + deleteLabel);

  // Inline images come from the message's own parts.
  const eml = join(session.home, 'signatur.eml');
  writeFileSync(eml, related);
  await tap(page, '.cv-account button[data-action="import-mail"]');
  await Session.answerDialog(page, eml);
  await page.waitForSelector('#notices [data-import="done"]');
  const summary = await Session.text(page, '#notices [data-import="done"]');
  if (!summary.startsWith('1 Nachricht importiert.')) fail('the import ends with ' + summary);
  if (await page.$('#notices [data-import="running"]')) fail('the import still shows itself running');
  await Session.submit(page, 'messages-search', { query: 'Signatur' });
  await page.waitForFunction((sel) => [...document.querySelectorAll(sel)].some((e) => e.textContent.includes('Signatur mit Logo')), {}, row);
  await page.$$eval(row, (els) => els.find((e) => e.textContent.includes('Signatur mit Logo')).click());
  await page.waitForSelector('#detail iframe.cv-body-html');
  const frame = await (await page.$('#detail iframe.cv-body-html')).contentFrame();
  await frame.waitForFunction(() => document.getElementById('logo')?.complete);
  const logo = await frame.evaluate(() => ({ src: document.getElementById('logo').src.slice(0, 22), width: document.getElementById('logo').naturalWidth }));
  if (logo.src !== 'data:image/png;base64,' || logo.width !== 2) fail('the inline logo shows as ' + JSON.stringify(logo));

  // The keyboard: j/k and the arrows move, Delete deletes and shows the next, / searches,
  // c composes.
  await tap(page, '#unified-inbox');
  await page.waitForFunction((sel) => document.getElementById('messages').dataset.folderId === '' && document.querySelectorAll(sel).length >= 3, {}, row);
  const ids = await page.$$eval(row, (els) => els.map((e) => e.dataset.messageId));
  await page.evaluate(() => document.activeElement?.blur());
  const shown = () => page.$eval('.cv-msg.cv-selected', (e) => e.dataset.messageId).catch(() => null);
  const waitShown = (id) => page.waitForFunction((want) => document.querySelector('.cv-msg.cv-selected')?.dataset.messageId === want &&
    document.querySelector('#detail .cv-subject'), {}, id);
  const unreadNow = () => page.evaluate(() => Number((/^\((\d+)\) /.exec(document.title) || [0, 0])[1]));
  const before = await unreadNow();
  const firstUnread = await page.$eval(row, (e) => e.classList.contains('cv-unread'));
  await page.keyboard.press('j');
  await waitShown(ids[0]);
  // Reading an unread message takes it off the counts at once.
  if (firstUnread) await page.waitForFunction((n) => document.title.startsWith(n > 1 ? `(${n - 1}) ` : 'corvane'), {}, before);
  await page.keyboard.press('j');
  await waitShown(ids[1]);
  await page.keyboard.press('ArrowDown');
  await waitShown(ids[2]);
  await page.keyboard.press('k');
  await waitShown(ids[1]);
  await page.keyboard.press('Delete');
  await page.waitForFunction((gone) => !document.querySelector(`.cv-msg[data-message-id="${gone}"]`), {}, ids[1]);
  await waitShown(ids[2]);
  if (await shown() !== ids[2]) fail('after the delete the next message is not shown');
  const options = await page.$$eval(row, (els) => els.map((e) => [e.getAttribute('role'), e.getAttribute('aria-selected'), e.dataset.messageId]));
  const selectedOptions = options.filter(([, sel]) => sel === 'true').map(([, , id]) => id);
  if (options.some(([role]) => role !== 'option') || JSON.stringify(selectedOptions) !== JSON.stringify([ids[2]])) fail('the rows as options: ' + JSON.stringify(options));
  const unreadNamed = await page.$$eval('.cv-msg.cv-unread', (els) => els.every((e) => /ungelesen/.test(e.getAttribute('aria-label'))));
  if (!unreadNamed) fail('an unread row does not say so in its name');
  await page.keyboard.press('/');
  await page.waitForFunction(() => document.activeElement?.name === 'query');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.activeElement?.name !== 'query');
  const opened = session.browser.waitForTarget((t) => t.url().includes('/compose.html'), { timeout: 90000 });
  await page.keyboard.press('c');
  const compose = await (await opened).page();
  await compose.waitForSelector('#compose-form');
  await compose.close();

  // A second tab on the same address says plainly that the window is open elsewhere and
  // leaves the stream to the first, which keeps updating; it takes over once that one closes.
  await page.$$eval('.cv-folder[data-special-use="drafts"]', (els) => els[0].click());
  await page.waitForFunction(() => document.getElementById('messages').dataset.folderId === document.querySelector('.cv-folder[data-special-use="drafts"]').dataset.folderId);
  const second = await session.browser.newPage();
  second.setDefaultTimeout(90000);
  await session.watch(second, 'second');
  await second.goto(page.url() + '#token=' + await page.evaluate(() => sessionStorage.getItem('cv-token')));
  await second.waitForSelector('#open-elsewhere');
  // A draft saved behind the page's back reaches the first tab only through its stream.
  await page.bringToFront();
  await page.evaluate(async () => {
    const { call } = await import('/assets/bridge.js');
    const [account] = await call('list_accounts');
    await call('send_or_queue_email', { req: {
      accountId: account.id, to: [], cc: [], bcc: [], subject: 'Neu vom Stream', htmlBody: '', textBody: 'x',
      inReplyTo: null, attachments: [], saveAsDraft: true, crypto: null,
    } });
  });
  await page.waitForFunction((sel) => [...document.querySelectorAll(sel)].some((e) => e.textContent.includes('Neu vom Stream')), {}, row);
  await page.close();
  await second.bringToFront();
  await Session.ready(second);
  if (!(await second.$('.cv-account'))) fail('the second tab did not take over');

  // In English the page tells the password rule in English before anything is sent, and
  // writes the invoice's amounts and dates the English way.
  await second.evaluate(async () => {
    const { call } = await import('/assets/bridge.js');
    const settings = await call('get_settings');
    await call('save_settings', { settings: { ...settings, language: 'en' } });
  });
  await second.reload();
  await Session.ready(second);
  await tap(second, '#unified-inbox');
  await second.waitForFunction((sel) => document.getElementById('messages').dataset.folderId === '' &&
    [...document.querySelectorAll(sel)].some((e) => e.textContent.includes('RE-2026-4819')), {}, row);
  await second.$$eval(row, (els) => els.find((e) => e.textContent.includes('RE-2026-4819')).click());
  await second.waitForSelector('#detail #invoice');
  const invoice = await Session.text(second, '#detail #invoice');
  for (const want of ['€1,761.20', '5 Dec 2026']) if (!invoice.includes(want)) fail(`the English invoice lacks ${want}: ${invoice}`);
  await tap(second, '#nav-encryption');
  const rules = [
    ['Kurz-1a', 'The password must be at least 12 characters long.'],
    ['abcdefghijk12', 'The password must contain upper- and lower-case letters, at least one digit and one special character.'],
  ];
  for (const [password, want] of rules) {
    await Session.submit(second, 'encryption-enable', { password, confirm: password });
    await second.waitForFunction((w) => document.querySelector('#encryption-enable .cv-error')?.textContent === w, {}, want)
      .catch(async () => fail(`"${password}" reads ${await Session.text(second, '#encryption-enable .cv-error')}`));
  }

  // Enabling encryption runs long on a large store: the form says it is working, until the
  // program's answer (held back here until the line has been seen) arrives.
  await second.evaluate(() => {
    const original = window.fetch;
    window.__release = null;
    window.fetch = async (input, init) => {
      if (!String(input).includes('/ipc/enable_local_encryption')) return original(input, init);
      await new Promise((resolve) => { window.__release = resolve; });
      return original(input, init);
    };
  });
  await Session.submit(second, 'encryption-enable', { password: 'Korrekt-Pferd-42!', confirm: 'Korrekt-Pferd-42!' });
  await second.waitForFunction(() => window.__release && document.querySelector('#encryption-enable [data-running]') &&
    document.querySelector('#encryption-enable button[type="submit"]').disabled);
  await second.evaluate(() => window.__release());
  await second.waitForFunction(() => document.querySelector('#encryption-status [data-state="on"]') && !document.querySelector('[data-running]'), { timeout: 180000 });

  // A tab without the key: one clear page, no interface, no raw error.
  const stranger = await session.browser.newPage();
  stranger.setDefaultTimeout(90000);
  await session.watch(stranger, 'stranger');
  await stranger.goto(session.url.replace(/#.*$/, ''));
  await stranger.waitForSelector('#no-key h1');
  const noKey = await stranger.evaluate(() => ({ text: document.body.textContent, ui: Boolean(document.getElementById('add-account') || document.getElementById('status')) }));
  if (noKey.ui) fail('a tab without the key draws the interface');
  if (noKey.text.includes('unauthorized') || !noKey.text.includes('.url')) fail('the page without a key reads: ' + noKey.text);
  // The keys went through the demo newsletter, whose tracking pixel and script the mail
  // frame blocks as it should; the browser reports each block on the console.
  session.problems = session.problems.filter((p) => !p.includes('track.newsletter-tracking.invalid') && !p.includes("Blocked script execution in 'about:srcdoc'"));
  session.checkProblems();
});
