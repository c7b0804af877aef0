// Quick clicks in the main page, on the demo account: an answer that comes late (a big
// folder, a slow search, a message with a large body) is not drawn over the answer to what
// the user chose after it. The backend answers in milliseconds here, so the page's fetch is
// wrapped to hold the first answer back until the second one has been drawn.
// Usage: node list_races.mjs <program>
import { Session, fail, tap } from './harness.mjs';

const [program] = process.argv.slice(2);
const session = new Session('races');
const row = '.cv-msg[data-message-id]';

// Holds back the answer of the next request to `path` whose body contains `text`, until
// release(); `window.__held.drawn` counts held answers the page has taken and handled.
function installHold(page) {
  return page.evaluate(() => {
    const original = window.fetch;
    window.__held = { rule: null, waiting: [], pending: 0, drawn: 0 };
    window.fetch = async (input, init) => {
      const held = window.__held;
      const rule = held.rule;
      if (!rule || !String(input).includes(rule.path) || !String(init?.body || '').includes(rule.text)) return original(input, init);
      held.rule = null;
      held.pending += 1;
      const answer = await original(input, init);
      const text = await answer.text();
      await new Promise((resolve) => held.waiting.push(resolve));
      const late = new Response(text, { status: answer.status, headers: { 'Content-Type': 'application/json' } });
      late.json = () => {
        // Counted once the page's own steps after this answer have run.
        setTimeout(() => { held.drawn += 1; }, 0);
        return Promise.resolve(JSON.parse(text));
      };
      return late;
    };
  });
}

const hold = (page, path, text) => page.evaluate((p, t) => { window.__held.rule = { path: p, text: t }; }, path, text);
const heldPending = (page) => page.waitForFunction(() => window.__held.pending === 1 && window.__held.waiting.length === 1);
async function release(page) {
  await page.evaluate(() => { window.__held.waiting.shift()(); });
  await page.waitForFunction(() => window.__held.drawn === 1);
  await page.evaluate(() => { window.__held.pending = 0; window.__held.drawn = 0; });
}
const rowsText = (page) => page.$$eval(row, (els) => els.map((e) => e.textContent).join(' | '));
const folderId = (page, name) => page.$$eval('.cv-folder[data-folder-id]', (els, n) =>
  els.find((e) => e.querySelector('.cv-folder-name').textContent === n)?.dataset.folderId, name);

await session.run(async () => {
  const page = await session.start(program);
  await tap(page, '#seed-demo');
  await page.waitForFunction((sel) => [...document.querySelectorAll(sel)].some((e) => e.textContent.includes('RE-2026-4819')), {}, row);
  await installHold(page);
  const sent = await folderId(page, 'Gesendet');
  const inbox = await folderId(page, 'Posteingang');
  if (!sent || !inbox) throw new Error('the demo account has no sent folder or inbox');

  // A folder's list answers late; meanwhile the user went on to the inbox.
  await hold(page, '/ipc/list_messages', sent);
  await tap(page, `.cv-folder[data-folder-id="${sent}"]`);
  await heldPending(page);
  await tap(page, `.cv-folder[data-folder-id="${inbox}"]`);
  await page.waitForFunction((sel, id) => document.getElementById('messages').dataset.folderId === id &&
    [...document.querySelectorAll(sel)].some((e) => e.textContent.includes('RE-2026-4819')), {}, row, inbox);
  await release(page);
  const afterFolders = await rowsText(page);
  const selected = await page.$eval('.cv-folder.cv-selected', (e) => e.dataset.folderId);
  if (selected !== inbox) fail('the inbox is no longer selected');
  if (afterFolders.includes('Rahmenvertrag') || !afterFolders.includes('RE-2026-4819')) fail('the inbox shows another folder\'s rows: ' + afterFolders);

  // Two searches in quick order: the first one's answer comes last.
  await hold(page, '/ipc/search_messages', 'Rechnung');
  await Session.submit(page, 'messages-search', { query: 'Rechnung' });
  await heldPending(page);
  await Session.submit(page, 'messages-search', { query: 'GoBD' });
  await page.waitForFunction((sel) => document.getElementById('messages').dataset.query === 'GoBD' &&
    [...document.querySelectorAll(sel)].some((e) => e.textContent.includes('GoBD')), {}, row);
  await release(page);
  const afterSearch = await rowsText(page);
  if (afterSearch.includes('RE-2026-4819') || !afterSearch.includes('GoBD')) fail('the second search shows the first one\'s rows: ' + afterSearch);

  // The detail of one message answers late; the user opened another meanwhile.
  await tap(page, '#unified-inbox');
  await page.waitForFunction((sel) => document.getElementById('messages').dataset.query === '' && document.getElementById('messages').dataset.folderId === '' &&
    [...document.querySelectorAll(sel)].some((e) => e.textContent.includes('RE-2026-4819')), {}, row);
  const ids = await page.$$eval(row, (els) => Object.fromEntries(els.map((e) => [e.textContent.includes('RE-2026-4819') ? 'invoice' : e.textContent.includes('GoBD') ? 'news' : 'other', e.dataset.messageId])));
  await hold(page, '/ipc/get_message_detail', ids.invoice);
  await tap(page, `${row}[data-message-id="${ids.invoice}"]`);
  await heldPending(page);
  await tap(page, `${row}[data-message-id="${ids.news}"]`);
  await page.waitForFunction(() => document.querySelector('#detail .cv-subject')?.textContent.includes('GoBD'));
  await release(page);
  const subject = await Session.text(page, '#detail .cv-subject');
  if (!subject.includes('GoBD')) fail('the detail shows the message left meanwhile: ' + subject);
  const marked = await page.$eval('.cv-msg.cv-selected', (e) => e.dataset.messageId);
  if (marked !== ids.news) fail('the list marks another message than the one shown');
  session.checkProblems();
});
