// Calendar, contacts, tasks and notes in a real browser against real servers: an IMAP
// account on dovecot whose calendar and address book are collections on radicale (both
// on 127.0.0.1). What radicale already holds shows after the first synchronisation; events
// and contacts made, changed and deleted in the pages reach radicale; .ics and .vcf files
// go out and come in through the page's file dialogs; backend errors show as sent.
// Usage: node groupware_pages.mjs <program> <peers folder>
import { appendFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  fail, check, closeAll, startProgram, launchBrowser, openMain, answerFileDialog,
  clickModalAction, setValue, textOf, expectText, waitForText, waitForNoText, clickText, tap, startDovecot, stopDovecot,
  startRadicale, stopRadicale,
} from './harness.mjs';

const [program, peers] = process.argv.slice(2);
const home = mkdtempSync(join(tmpdir(), 'corvane-browser-groupware-'));
const imapDir = mkdtempSync(join(tmpdir(), 'corvane-browser-gw-dovecot-'));
const davDir = mkdtempSync(join(tmpdir(), 'corvane-browser-gw-radicale-'));

const pad = (n) => String(n).padStart(2, '0');
const now = new Date();
const today = `${now.getUTCFullYear()}${pad(now.getUTCMonth() + 1)}${pad(now.getUTCDate())}`;
const dayAfter = (n) => {
  const d = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate() + n));
  return `${d.getUTCFullYear()}${pad(d.getUTCMonth() + 1)}${pad(d.getUTCDate())}`;
};

let child = null;
let browser = null;
let dovecotStarted = false;
let radicaleStarted = false;
try {
  const { tlsPort } = await startDovecot(peers, imapDir);
  dovecotStarted = true;
  const davPort = await startRadicale(peers, davDir, 'http');
  radicaleStarted = true;
  const davAuth = 'Basic ' + Buffer.from('alice:' + readFileSync(join(davDir, 'password'), 'utf8').trim()).toString('base64');
  const calendarUrl = `http://localhost:${davPort}/alice/cal/`;
  const bookUrl = `http://localhost:${davPort}/alice/book/`;
  const dav = async (method, url, body, type) => {
    const r = await fetch(url, { method, headers: { Authorization: davAuth, ...(type ? { 'Content-Type': type } : {}), ...(method === 'PROPFIND' ? { Depth: '1' } : {}) }, body });
    return { status: r.status, text: await r.text() };
  };
  // The texts of every item in a collection.
  const items = async (collection) => {
    const listing = await dav('PROPFIND', collection);
    const hrefs = [...listing.text.matchAll(/<(?:\w+:)?href>([^<]+)<\/(?:\w+:)?href>/g)].map((m) => m[1]).filter((h) => /\.(ics|vcf)$/.test(h));
    return Promise.all(hrefs.map(async (h) => (await dav('GET', new URL(h, collection).href)).text));
  };

  // What the servers already hold before the account exists.
  const seeded = await dav('PUT', calendarUrl + 'seed-1.ics', [
    'BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//test//EN', 'BEGIN:VEVENT', 'UID:seed-1',
    `DTSTAMP:${today}T080000Z`, `DTSTART:${today}T100000Z`, `DTEND:${today}T110000Z`,
    'SUMMARY:Radicale Termin', 'END:VEVENT', 'END:VCALENDAR', ''].join('\r\n'), 'text/calendar');
  check(seeded.status === 201, 'seeding the calendar answered ' + seeded.status);
  const seededCard = await dav('PUT', bookUrl + 'seed-c.vcf', [
    'BEGIN:VCARD', 'VERSION:3.0', 'UID:seed-c', 'FN:Rita Radicale', 'N:Radicale;Rita;;;', 'EMAIL:rita@example.test',
    'END:VCARD', ''].join('\r\n'), 'text/vcard');
  check(seededCard.status === 201, 'seeding the address book answered ' + seededCard.status);
  const series = await dav('PUT', calendarUrl + 'seed-2.ics', [
    'BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//test//EN', 'BEGIN:VEVENT', 'UID:seed-2',
    `DTSTAMP:${today}T070000Z`, `DTSTART:${today}T073000Z`, `DTEND:${today}T074500Z`, 'RRULE:FREQ=DAILY;COUNT=4',
    `EXDATE:${dayAfter(1)}T073000Z`, 'SUMMARY:Tägliches Standup', 'END:VEVENT',
    'BEGIN:VEVENT', 'UID:seed-2', `DTSTAMP:${today}T070000Z`, `RECURRENCE-ID:${dayAfter(2)}T073000Z`,
    `DTSTART:${dayAfter(2)}T120000Z`, `DTEND:${dayAfter(2)}T121500Z`, 'SUMMARY:Standup verlegt', 'END:VEVENT',
    'END:VCALENDAR', ''].join('\r\n'), 'text/calendar');
  check(series.status === 201, 'seeding the series answered ' + series.status);

  const started = await startProgram(program, home, { SSL_CERT_FILE: join(imapDir, 'ca.crt') });
  child = started.child;
  browser = await launchBrowser(home);
  const problems = [];
  const page = await openMain(browser, started.url, problems);

  // The interface follows the language setting (German by default).
  await expectText(page, '#nav-calendar', /^\s*Kalender\s*$/, 'the calendar entry');

  // The IMAP account with its calendar and address book on radicale: one login for both
  // servers (radicale's user alice, whom dovecot learns too; it rereads its user file).
  const password = readFileSync(join(davDir, 'password'), 'utf8').trim();
  appendFileSync(join(imapDir, 'passwd'), `alice:{PLAIN}${password}::::::\n`);
  await tap(page, '#add-account');
  await page.waitForSelector('#add-account-form');
  await page.select('#add-account-form select[name="kind"]', 'imap_smtp');
  await page.type('#add-account-form input[name="email"]', 'alice@example.test');
  await page.type('#add-account-form input[name="password"]', password);
  await page.type('#add-account-form input[name="imapHost"]', '127.0.0.1');
  await page.type('#add-account-form input[name="imapPort"]', String(tlsPort));
  await page.select('#add-account-form select[name="imapTls"]', 'tls');
  await page.type('#add-account-form input[name="smtpHost"]', '127.0.0.1');
  await page.type('#add-account-form input[name="smtpPort"]', '587');
  await page.type('#add-account-form input[name="username"]', 'alice');
  await page.type('#add-account-form input[name="caldavUrl"]', calendarUrl);
  await page.type('#add-account-form input[name="carddavUrl"]', bookUrl);
  await tap(page, 'dialog.cv-modal button[data-action="add"]');
  await page.waitForFunction(() => !document.querySelector('#add-account-form') ||
    document.querySelector('#add-account-form .cv-error'), { timeout: 120000 });
  const addError = await textOf(page, '#add-account-form .cv-error');
  if (addError) throw new Error('adding the account failed: ' + addError);
  await page.waitForSelector('.cv-folder[data-special-use="inbox"]', { timeout: 120000 });

  // ----- calendar -----
  await tap(page, '#nav-calendar');
  await waitForText(page, '.cv-event', 'Radicale Termin', 60000);

  // A series shows on each of its days and no further, without its excluded day, and
  // with its changed occurrence in place of the one it replaces.
  // The page draws a day once the backend's occurrences for it have come.
  const shownDay = () => page.$eval('#calendar-grid', (g) => g.dataset.day || '').catch(() => '');
  let before = await shownDay();
  await tap(page, '#calendar-view-day');
  await page.waitForFunction((b) => document.querySelector('#calendar-grid')?.dataset.day
    && document.querySelector('#calendar-grid').dataset.day !== b, {}, before);
  const want = ['Tägliches Standup', '', 'Standup verlegt', 'Tägliches Standup', ''];
  for (let day = 0; day < want.length; day += 1) {
    if (day > 0) {
      await page.waitForFunction((b) => document.querySelector('#calendar-grid')?.dataset.day !== b, {}, before);
    }
    before = await shownDay();
    const titles = await page.$$eval('#calendar-grid .cv-event-title', (els) => els.map((e) => e.textContent)
      .filter((t) => t.includes('Standup')).map((t) => t.replace(/^↻ /, '')));
    check(titles.join('|') === want[day], `day ${day} of the series shows [${titles.join('|')}]`);
    await tap(page, '#calendar-next');
  }
  await tap(page, '#calendar-today');
  await tap(page, '#calendar-view-month');

  // A new event, made in the page, lands on radicale.
  await tap(page, '#calendar-new');
  await page.waitForSelector('#event-form');
  await page.type('#event-form input[name="title"]', 'Browser Termin');
  await page.type('#event-form input[name="location"]', 'Raum 4');
  await setValue(page, '#event-form input[name="start"]', `${today.slice(0, 4)}-${today.slice(4, 6)}-${today.slice(6)}T14:00`);
  await setValue(page, '#event-form input[name="end"]', `${today.slice(0, 4)}-${today.slice(4, 6)}-${today.slice(6)}T13:00`);
  await clickModalAction(page, 'event-form', 'save');
  // An end before the start is refused in the form.
  await expectText(page, '#event-form .cv-error', 'Das Ende liegt vor dem Beginn.', 'the time error');
  await setValue(page, '#event-form input[name="end"]', `${today.slice(0, 4)}-${today.slice(4, 6)}-${today.slice(6)}T15:30`);
  await setValue(page, '#event-form input[name="url"]', 'https://meet.local/standup');
  await clickModalAction(page, 'event-form', 'save');
  await page.waitForFunction(() => !document.querySelector('#event-form'), { timeout: 90000 });
  await waitForText(page, '.cv-event', 'Browser Termin');
  let onServer = (await items(calendarUrl)).find((t) => t.includes('SUMMARY:Browser Termin'));
  check(onServer && onServer.includes(`DTSTART:${today}T140000Z`) && onServer.includes('LOCATION:Raum 4'), 'radicale holds: ' + onServer);

  // Week and day views show it; its meeting link on a private name is refused with the
  // program's own words.
  await tap(page, '#calendar-view-week');
  await waitForText(page, '#calendar-grid .cv-event', 'Browser Termin');
  await tap(page, '#calendar-view-day');
  await waitForText(page, '#calendar-grid .cv-event', 'Browser Termin');
  await tap(page, '#calendar-grid .cv-meeting[data-meeting-url="https://meet.local/standup"]');
  await expectText(page, '#calendar-status .cv-error', 'Nur verschlüsselte HTTPS Meeting-URLs auf zulässigen Hosts sind erlaubt.', 'the meeting refusal');
  await tap(page, '#calendar-view-month');

  // Changed and then deleted in the page: radicale follows.
  await clickText(page, '.cv-event', 'Browser Termin');
  await page.waitForSelector('#event-form');
  await page.$eval('#event-form input[name="title"]', (e) => { e.value = ''; });
  await page.type('#event-form input[name="title"]', 'Browser Termin verschoben');
  await clickModalAction(page, 'event-form', 'save');
  await waitForText(page, '.cv-event', 'Browser Termin verschoben');
  onServer = (await items(calendarUrl)).find((t) => t.includes('UID:') && t.includes('Browser Termin'));
  check(onServer && onServer.includes('SUMMARY:Browser Termin verschoben'), 'radicale holds after the change: ' + onServer);
  await clickText(page, '.cv-event', 'Browser Termin verschoben');
  await page.waitForSelector('#event-form');
  await clickModalAction(page, 'event-form', 'delete');
  await tap(page, 'dialog.cv-modal button[data-action="confirm"]');
  await waitForNoText(page, '.cv-event', 'Browser Termin verschoben');
  check(!(await items(calendarUrl)).some((t) => t.includes('Browser Termin')), 'the deleted event stays on radicale');

  // .ics out and in through the save and open dialogs.
  const icsOut = join(home, 'kalender.ics');
  await tap(page, '#calendar-export');
  await answerFileDialog(page, [icsOut]);
  await waitForText(page, '#calendar-status .cv-ok', 'exportiert');
  check(readFileSync(icsOut, 'utf8').includes('SUMMARY:Radicale Termin'), 'the exported calendar lacks the event');
  const icsIn = join(home, 'import.ics');
  writeFileSync(icsIn, ['BEGIN:VCALENDAR', 'VERSION:2.0', 'BEGIN:VEVENT', 'UID:imported-1', `DTSTART:${today}T160000Z`,
    `DTEND:${today}T170000Z`, 'SUMMARY:Importierter Termin', 'END:VEVENT', 'END:VCALENDAR', ''].join('\r\n'));
  await tap(page, '#calendar-import');
  await page.waitForSelector('#choose-account-form');
  await clickModalAction(page, 'choose-account-form', 'confirm');
  await answerFileDialog(page, [icsIn]);
  await waitForText(page, '#calendar-status .cv-ok', '1 Termin(e) importiert.');
  await waitForText(page, '.cv-event', 'Importierter Termin');

  // ----- contacts -----
  await tap(page, '#nav-contacts');
  await waitForText(page, '.cv-contact', 'Rita Radicale');
  const gif = join(home, 'bild.png');
  writeFileSync(gif, Buffer.from('R0lGODlhAQABAAAAACw=', 'base64'));
  const png = join(home, 'foto.png');
  writeFileSync(png, Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64'));
  await tap(page, '#contacts-new');
  await page.waitForSelector('#contact-form');
  await page.type('#contact-form input[name="displayName"]', 'Bruno Browser');
  await page.type('#contact-form input[name="email"]', 'bruno@example.test');
  await page.type('#contact-form input[name="organization"]', 'Corvane');
  // A GIF under a .png name is refused with the program's text; the PNG is taken.
  await tap(page, '#contact-pick-photo');
  await answerFileDialog(page, [gif]);
  await expectText(page, '#contact-form .cv-error', 'Nur PNG-, JPEG- oder WebP-Bilder werden unterstützt.', 'the photo error');
  await tap(page, '#contact-pick-photo');
  await answerFileDialog(page, [png]);
  await page.waitForSelector('#contact-photo img[src^="data:image/png;base64,"]');
  await clickModalAction(page, 'contact-form', 'save');
  await waitForText(page, '.cv-contact', 'Bruno Browser');
  await page.waitForFunction(() => [...document.querySelectorAll('.cv-contact')].some((e) => e.textContent.includes('Bruno Browser') &&
    e.querySelector('img.cv-avatar')?.src.startsWith('data:image/png;base64,')), { timeout: 90000 })
    .catch(() => fail('the new contact shows no photo'));
  let card = (await items(bookUrl)).find((t) => t.includes('Bruno Browser'));
  check(card && card.includes('bruno@example.test') && /PHOTO/.test(card), 'radicale holds the card: ' + card);

  // The search narrows the list.
  await page.type('#contacts-search input[name="query"]', 'rita');
  await tap(page, '#contacts-search button[type="submit"]');
  await waitForNoText(page, '.cv-contact', 'Bruno Browser');
  await waitForText(page, '.cv-contact', 'Rita Radicale');
  await page.$eval('#contacts-search input[name="query"]', (e) => { e.value = ''; });
  await tap(page, '#contacts-search button[type="submit"]');
  await waitForText(page, '.cv-contact', 'Bruno Browser');

  // .vcf out and in.
  const vcfOut = join(home, 'kontakte.vcf');
  await tap(page, '#contacts-export');
  await answerFileDialog(page, [vcfOut]);
  await waitForText(page, '#contacts-status .cv-ok', '2 Kontakt(e) exportiert.');
  check(readFileSync(vcfOut, 'utf8').includes('FN:Rita Radicale'), 'the exported cards lack Rita');
  const vcfIn = join(home, 'import.vcf');
  writeFileSync(vcfIn, ['BEGIN:VCARD', 'VERSION:3.0', 'UID:imp-c', 'FN:Ida Import', 'EMAIL:ida@example.test', 'END:VCARD', ''].join('\r\n'));
  await tap(page, '#contacts-import');
  await page.waitForSelector('#choose-account-form');
  await clickModalAction(page, 'choose-account-form', 'confirm');
  await answerFileDialog(page, [vcfIn]);
  await waitForText(page, '#contacts-status .cv-ok', '1 Kontakt(e) importiert.');
  await waitForText(page, '.cv-contact', 'Ida Import');

  // Deleted in the page, gone from radicale.
  await clickText(page, '.cv-contact', 'Bruno Browser');
  await page.waitForSelector('#contact-form');
  await clickModalAction(page, 'contact-form', 'delete');
  await tap(page, 'dialog.cv-modal button[data-action="confirm"]');
  await waitForNoText(page, '.cv-contact', 'Bruno Browser');
  card = (await items(bookUrl)).find((t) => t.includes('Bruno Browser'));
  check(!card, 'the deleted card stays on radicale');

  // ----- tasks -----
  await tap(page, '#nav-tasks');
  await tap(page, '#tasks-new');
  await page.waitForSelector('#task-form');
  await page.type('#task-form input[name="title"]', 'Angebot schreiben');
  await setValue(page, '#task-form input[name="dueDate"]', '2030-03-01');
  await page.select('#task-form select[name="priority"]', 'high');
  await clickModalAction(page, 'task-form', 'save');
  await waitForText(page, '.cv-task', 'Angebot schreiben');
  await page.waitForFunction(() => [...document.querySelectorAll('.cv-task')].some((e) => e.textContent.includes('Angebot schreiben') &&
    e.textContent.includes('Hoch')), { timeout: 90000 })
    .catch(() => fail('the task shows no priority'));
  await page.$$eval('.cv-task', (els) => els.find((e) => e.textContent.includes('Angebot schreiben')).querySelector('.cv-task-done').click());
  await page.waitForFunction(() => [...document.querySelectorAll('.cv-task.cv-task-completed')].some((e) => e.textContent.includes('Angebot schreiben')), { timeout: 90000 });
  await clickText(page, '.cv-task-title', 'Angebot schreiben');
  await page.waitForSelector('#task-form');
  check(await page.$eval('#task-form input[name="completed"]', (e) => e.checked), 'the done task opens as open');
  // A delete asks first; saying no keeps the task and its dialog.
  await clickModalAction(page, 'task-form', 'delete');
  await page.waitForSelector('dialog.cv-modal button[data-action="confirm"]');
  await page.evaluate(() => [...document.querySelectorAll('dialog.cv-modal')].pop().querySelector('footer button:not([data-action])').click());
  await page.waitForFunction(() => !document.querySelector('dialog.cv-modal button[data-action="confirm"]'));
  check(await page.$('#task-form') !== null, 'the task dialog closed on a refused delete');
  await waitForText(page, '.cv-task', 'Angebot schreiben');
  await clickModalAction(page, 'task-form', 'delete');
  await tap(page, 'dialog.cv-modal button[data-action="confirm"]');
  await waitForNoText(page, '.cv-task', 'Angebot schreiben');

  // ----- notes -----
  await tap(page, '#nav-notes');
  await tap(page, '#notes-new');
  await page.waitForSelector('#note-form');
  await page.type('#note-form input[name="title"]', 'Messe');
  await page.type('#note-form input[name="category"]', 'Vertrieb');
  await page.type('#note-form textarea[name="body"]', 'Stand 12, Halle 3');
  await tap(page, '#note-save');
  await waitForText(page, '.cv-note', 'Messe');
  await page.type('#notes-search input[name="query"]', 'halle');
  await tap(page, '#notes-search button[type="submit"]');
  await waitForText(page, '.cv-note', 'Messe');
  await page.$eval('#notes-search input[name="query"]', (e) => { e.value = 'nichts davon'; });
  await tap(page, '#notes-search button[type="submit"]');
  await waitForNoText(page, '.cv-note', 'Messe');
  await page.$eval('#notes-search input[name="query"]', (e) => { e.value = ''; });
  await tap(page, '#notes-search button[type="submit"]');
  await clickText(page, '.cv-note', 'Messe');
  await page.waitForSelector('#note-delete');
  await tap(page, '#note-delete');
  await page.waitForSelector('dialog.cv-modal button[data-action="confirm"]');
  await tap(page, 'dialog.cv-modal button[data-action="confirm"]');
  await waitForNoText(page, '.cv-note', 'Messe');

  if (problems.length) fail(problems.join('; '));
} catch (e) {
  fail(e.stack || String(e));
} finally {
  await closeAll({ browser, children: [child] });
  if (radicaleStarted) stopRadicale(peers, davDir);
  if (dovecotStarted) {
    try {
      stopDovecot(peers, imapDir);
    } catch (e) {
      fail('dovecot did not stop: ' + e.message);
    }
  }
  for (const d of [home, imapDir, davDir]) rmSync(d, { recursive: true, force: true });
}
if (!process.exitCode) console.log('ok');
