// Compose windows as a person uses them, on the demo account under an encrypted store: the
// window cannot reach the main window or its key, typing in it counts as activity, a lock
// saves its text as a draft first and the main page says so after the unlock, a pause in
// typing saves a draft by itself, leaving a window with unsaved text asks first, and
// reply-all leaves the user's own address out.
// Usage: node compose_windows.mjs <program>
import { Session, fail, tap, within } from './harness.mjs';

const [program] = process.argv.slice(2);
const session = new Session('compose');
const password = 'Korrekt-Pferd-42!';

const inPage = (page, fn, ...args) => page.evaluate(fn, ...args);

// Opens a compose window from the main page with a real click; resolves with its page and a
// counter of the activity it reports.
async function openCompose(page) {
  const opened = session.browser.waitForTarget((t) => t.url().includes('/compose.html'), { timeout: 90000 });
  await page.waitForSelector('#compose');
  await page.click('#compose');
  const compose = await (await opened).page();
  compose.setDefaultTimeout(90000);
  await session.watch(compose, 'compose');
  const activity = { count: 0, seen: null };
  activity.seen = within(90000, 'the compose window reported no activity', (resolve) => {
    compose.on('request', (r) => {
      if (r.url().includes('/ipc/record_user_activity')) {
        activity.count += 1;
        resolve();
      }
    });
  });
  activity.seen.catch(() => {});
  await compose.waitForSelector('#compose-form select[name="accountId"] option');
  return { compose, activity };
}

// The demo account's drafts with `subject`, with their text.
const drafts = (page, subject) => inPage(page, async (s) => {
  const { call } = await import('/assets/bridge.js');
  const [account] = await call('list_accounts');
  const folder = (await call('list_folders', { accountId: account.id })).find((f) => f.specialUse === 'drafts');
  const rows = (await call('list_messages', { unifiedInbox: false, folderId: folder.id, sort: 'date_desc', limit: 200, offset: 0 })).filter((m) => m.subject === s);
  return Promise.all(rows.map(async (m) => (await call('get_message_detail', { messageId: m.id })).textBody || ''));
}, subject);

await session.run(async () => {
  const page = await session.start(program);
  await tap(page, '#seed-demo');
  await page.waitForSelector('.cv-account');
  await inPage(page, async (p) => {
    const { call } = await import('/assets/bridge.js');
    await call('enable_local_encryption', { password: p });
  }, password);
  await page.waitForSelector('#lock:not([hidden])', { timeout: 180000 });
  await Session.ready(page);
  const mainToken = await inPage(page, () => sessionStorage.getItem('cv-token'));
  if (!mainToken) throw new Error('the main page keeps no key');

  // The compose window has no opener, no referrer and nothing of the main tab's storage.
  const { compose, activity } = await openCompose(page);
  const reach = await inPage(compose, (main) => {
    const values = (store) => Object.keys(store).map((k) => store.getItem(k));
    let openerStorage = null;
    try {
      openerStorage = window.opener ? window.opener.sessionStorage.getItem('cv-token') : null;
    } catch (e) {
      openerStorage = 'refused: ' + e.message;
    }
    return {
      opener: window.opener !== null,
      openerStorage,
      referrer: document.referrer,
      mainKeyHere: [...values(sessionStorage), ...values(localStorage)].includes(main),
      ownKey: Boolean(sessionStorage.getItem('cv-token')),
    };
  }, mainToken);
  if (reach.opener || reach.openerStorage) fail('the compose window reaches its opener: ' + JSON.stringify(reach));
  if (reach.referrer) fail('the compose window knows the main page as referrer: ' + reach.referrer);
  if (reach.mainKeyHere) fail('the main window\'s key is in the compose window\'s storage');
  if (!reach.ownKey) fail('the compose window has no key of its own');
  if (await compose.$eval('#compose-form select[name="accountId"] option', () => document.querySelectorAll('.cv-notice').length) !== 0) fail('the compose window shows a notice');

  // Typing counts as activity; the lock saves the text first.
  const subject = 'Angebot Fernverkehr 2027';
  const body = 'Hallo Frau Kraus,\nhier kommt der Entwurf, den niemand verlieren will.';
  await compose.type('#compose-form input[name="to"]', 'kraus@example.test');
  await compose.type('#compose-form input[name="subject"]', subject);
  await compose.type('#compose-form textarea[name="body"]', body);
  await activity.seen;
  const closed = new Promise((resolve) => compose.once('close', resolve));
  await page.bringToFront();
  await page.click('#lock');
  await page.waitForSelector('.cv-unlock input[name="password"]', { timeout: 120000 });
  await within(90000, 'the lock left the compose window open', (resolve) => closed.then(resolve));
  // Filled and sent in one step of the page: the locked page may be drawn again meanwhile.
  await page.waitForFunction((p) => {
    const input = document.querySelector('.cv-unlock input[name="password"]');
    if (!input) return false;
    input.value = p;
    input.closest('form').querySelector('button[type="submit"]').click();
    return true;
  }, {}, password);
  await page.waitForSelector('#notices [data-lock-draft]', { timeout: 180000 }).catch(async (e) => {
    const seen = await page.evaluate(() => ({ notes: sessionStorage.getItem('cv-lock-drafts'), page: document.getElementById('app').textContent.slice(0, 300) }));
    throw new Error(e.message + ' ' + JSON.stringify(seen));
  });
  const note = await page.$eval('#notices [data-lock-draft]', (e) => ({ state: e.dataset.lockDraft, text: e.textContent }));
  if (note.state !== 'saved' || !note.text.includes(subject) || !note.text.includes('Entwürfe')) fail('after the unlock the page says: ' + JSON.stringify(note));
  const saved = await drafts(page, subject);
  if (saved.length !== 1 || !saved[0].includes(body.split('\n')[1])) fail('the drafts of the locked window: ' + JSON.stringify(saved));

  // A pause in typing saves a draft by itself, and saving again replaces it.
  await Session.ready(page);
  const second = await openCompose(page);
  const subject2 = 'Rückfrage Lagerterminals';
  await second.compose.type('#compose-form input[name="subject"]', subject2);
  await second.compose.type('#compose-form textarea[name="body"]', 'Erste Fassung.');
  const allSaved = (after) => second.compose.waitForFunction((n) => {
    const form = document.getElementById('compose-form');
    return form.dataset.unsaved === 'false' && Number(form.dataset.saves) > n && document.querySelector('#compose-status [data-saved="auto"]');
  }, {}, after);
  await allSaved(0);
  const before = await second.compose.$eval('#compose-form', (f) => Number(f.dataset.saves));
  await second.compose.type('#compose-form textarea[name="body"]', ' Zweite Fassung.');
  await allSaved(before);
  const autosaved = await drafts(page, subject2);
  if (autosaved.length !== 1 || !autosaved[0].includes('Erste Fassung. Zweite Fassung.')) fail('the drafts saved while typing: ' + JSON.stringify(autosaved));

  // Closing with unsaved text asks first; staying keeps the window.
  await second.compose.type('#compose-form textarea[name="body"]', ' Noch nicht gesichert.');
  const asked = within(90000, 'closing with unsaved text did not ask', (resolve) => {
    second.compose.once('dialog', async (d) => {
      resolve(d.type());
      await d.dismiss();
    });
  });
  await second.compose.close({ runBeforeUnload: true });
  if (await asked !== 'beforeunload') fail('closing asked with a dialog of another kind');
  if (second.compose.isClosed()) fail('the window closed although the user chose to stay');

  // Reply-all to a message that reached the user and a colleague in copy: the copy goes to
  // the colleague, never to the user's own address.
  await page.bringToFront();
  const replyAll = session.browser.waitForTarget((t) => t.url().includes('mode=replyAll'), { timeout: 90000 });
  const own = await inPage(page, async () => {
    const { call } = await import('/assets/bridge.js');
    const [account] = await call('list_accounts');
    const inbox = (await call('list_folders', { accountId: account.id })).find((f) => f.specialUse === 'inbox');
    const rows = await call('list_messages', { unifiedInbox: false, folderId: inbox.id, sort: 'date_desc', limit: 200, offset: 0 });
    const invoice = rows.find((m) => m.subject.startsWith('Elektronische Rechnung RE-2026-4819'));
    await call('open_compose_window', { accountId: account.id, replyToMessageId: invoice.id, mode: 'replyAll' });
    return account.email;
  });
  const third = await (await replyAll).page();
  third.setDefaultTimeout(90000);
  await session.watch(third, 'reply-all');
  await third.waitForFunction(() => document.querySelector('#compose-form input[name="to"]')?.value);
  const fields = await third.$eval('#compose-form', (f) => ({ to: f.querySelector('[name="to"]').value, cc: f.querySelector('[name="cc"]').value }));
  if (fields.cc.toLowerCase().includes(own.toLowerCase()) || fields.to.toLowerCase().includes(own.toLowerCase()) || !fields.cc.includes('@')) {
    fail('reply-all addresses: ' + JSON.stringify(fields));
  }
  session.checkProblems();
});
