// The main page and its event stream in a real browser: a stream that breaks is opened
// again from the last message the page handled and nothing sent meanwhile is lost; when the
// program cannot replay, the page draws itself anew from fresh answers; a file dialog the
// program asked for while the page was reloaded is asked on the new page; and an area's
// answer that arrives after the user went to another area draws nothing.
// Usage: node page_stream.mjs <program>
import { readFileSync } from 'node:fs';
import { Session, fail, waitForFile } from './harness.mjs';

const [program] = process.argv.slice(2);
const session = new Session('stream');

// Runs in the page before its scripts: a fetch that lets the test break the event stream
// as a network would (the page's stream fails while its connection lives on and what the
// program writes into it is lost, `lost`, until the connection is cut), hold the next
// stream back, hand it a forged Last-Event-ID, and hold back a command's call.
// `answered[cmd]` counts the command's answers that the page has taken in, counted one turn
// of the page's event loop later, when what the page does with an answer is done.
function instrument() {
  const realFetch = window.fetch.bind(window);
  let gate = null;
  let open = null;
  const t = {
    streams: [], holds: new Map(), answered: {}, forgedId: null,
    breakStream() { t.streams.at(-1).break(); },
    closeGate() { gate = new Promise((resolve) => { open = resolve; }); },
    // Cuts the broken connections and lets the page's next stream through.
    openGate() {
      for (const s of t.streams) if (s.broken) s.abort.abort();
      const o = open;
      gate = null;
      open = null;
      if (o) o();
    },
    hold(cmd) { let release; t.holds.set(cmd, { held: new Promise((r) => { release = r; }), release: () => release() }); },
    release(cmd) { const h = t.holds.get(cmd); t.holds.delete(cmd); h.release(); },
  };
  window.__cvTest = t;
  async function events(input, init) {
    const headers = { ...(init.headers || {}) };
    if (t.forgedId !== null && headers['Last-Event-ID']) {
      headers['Last-Event-ID'] = t.forgedId;
      t.forgedId = null;
    }
    if (gate) await gate;
    const stream = { lastEventId: headers['Last-Event-ID'] || null, abort: new AbortController(), broken: false, lost: '' };
    t.streams.push(stream);
    const real = await realFetch(input, { ...init, headers, signal: stream.abort.signal });
    if (!real.body) return real;
    const source = real.body.getReader();
    const decoder = new TextDecoder();
    const body = new ReadableStream({
      start(page) {
        stream.break = () => {
          stream.broken = true;
          page.error(new TypeError('network error'));
        };
        (async () => {
          try {
            for (;;) {
              const { value, done } = await source.read();
              if (done) break;
              if (stream.broken) stream.lost += decoder.decode(value, { stream: true });
              else page.enqueue(value);
            }
            if (!stream.broken) page.close();
          } catch (e) {
            if (!stream.broken) page.error(e);
          }
        })();
      },
    });
    return new Response(body, { status: real.status, headers: real.headers });
  }
  window.fetch = async (input, init = {}) => {
    const url = String(input);
    if (url.endsWith('/events')) return events(input, init);
    const m = /\/ipc\/([^/?]+)$/.exec(url);
    const cmd = m ? decodeURIComponent(m[1]) : null;
    const hold = cmd && t.holds.get(cmd);
    if (hold) await hold.held;
    const r = await realFetch(input, init);
    if (cmd) {
      const json = r.json.bind(r);
      r.json = () => json().finally(() => setTimeout(() => { t.answered[cmd] = (t.answered[cmd] || 0) + 1; }, 0));
    }
    return r;
  };
}

const call = (page, cmd, args = {}) => page.evaluate(async (c, a) => {
  const { call: send } = await import('/assets/bridge.js');
  return send(c, a);
}, cmd, args);
const accountsShown = (page) => page.$$eval('.cv-account', (els) => els.length);
const streamsOpened = (page) => page.evaluate(() => window.__cvTest.streams.length);

// Breaks the page's stream, runs `meanwhile` (which makes the program send `event`), waits
// until the program has written that event into the broken connection, where it is lost,
// and lets the page reconnect. Resolves with the Last-Event-ID the reconnect named.
async function whileBroken(page, event, meanwhile) {
  const before = await streamsOpened(page);
  await page.evaluate(() => { window.__cvTest.closeGate(); window.__cvTest.breakStream(); });
  await meanwhile();
  await page.waitForFunction((e) => window.__cvTest.streams.at(-1).lost.includes(`"event":"${e}"`), {}, event);
  await page.evaluate(() => window.__cvTest.openGate());
  await page.waitForFunction((n) => window.__cvTest.streams.length > n, {}, before);
  return page.evaluate(() => window.__cvTest.streams.at(-1).lastEventId);
}

await session.run(async () => {
  const page = await session.start(program, {}, { beforeLoad: (p) => p.evaluateOnNewDocument(instrument) });

  // The demo account appears through its event: the page has handled a message with an id.
  await call(page, 'seed_demo');
  await page.waitForFunction(() => document.querySelectorAll('.cv-account').length === 1);

  // Replay: the account is deleted while the stream is broken; its event still arrives.
  const accountId = await page.$eval('.cv-account', (e) => e.dataset.accountId);
  const named = await whileBroken(page, 'accounts:changed', () => call(page, 'delete_account', { accountId }));
  if (!named) fail('the page opened its stream again without Last-Event-ID');
  await page.waitForFunction(() => document.querySelectorAll('.cv-account').length === 0)
    .catch(async () => fail(`the deletion's event never reached the page (${await accountsShown(page)} accounts shown)`));

  // Resync: an id the program no longer knows; the page is drawn anew from fresh answers,
  // which show the account seeded meanwhile.
  await page.$eval('#app', (e) => { e.firstElementChild.dataset.drawnBefore = '1'; });
  await page.evaluate(() => { window.__cvTest.forgedId = 'gone-1'; });
  await whileBroken(page, 'accounts:changed', () => call(page, 'seed_demo'));
  await page.waitForFunction(() => !document.querySelector('[data-drawn-before]') &&
    document.querySelectorAll('.cv-account').length === 1 && document.getElementById('status')?.textContent === 'Bereit.')
    .catch(async () => fail(`the page was not drawn anew after a resync (${await accountsShown(page)} accounts shown)`));

  // A late answer: the encryption area's status arrives after the user went to the keys.
  await page.evaluate(() => window.__cvTest.hold('get_encryption_status'));
  await page.click('#nav-encryption');
  await page.click('#nav-keys');
  await page.waitForSelector('#keys-page');
  const before = await page.evaluate(() => window.__cvTest.answered.get_encryption_status || 0);
  await page.evaluate(() => window.__cvTest.release('get_encryption_status'));
  await page.waitForFunction((n) => (window.__cvTest.answered.get_encryption_status || 0) > n, {}, before);
  if (await page.$('#encryption-page')) fail('the encryption area drew its late answer over the keys');
  if (!(await page.$('#keys-page'))) fail('the keys area is gone after a late answer of another area');

  // A dialog asked while the page is reloaded: the new page asks the user.
  await page.click('#nav-diagnostics');
  await page.waitForSelector('#diag-export');
  await page.click('#diag-export');
  await page.waitForSelector('dialog.cv-modal textarea[name="paths"]');
  await page.reload({ waitUntil: 'networkidle2', timeout: 120000 });
  await Session.ready(page);
  const target = `${session.home}/after-reload.txt`;
  await Session.answerDialog(page, target).catch(() => fail('the reloaded page never showed the pending save dialog'));
  const written = await waitForFile(session.home, /^after-reload\.txt$/).catch(() => null);
  if (!written || readFileSync(written, 'utf8').length === 0) fail('no report was saved after the reload');
  session.checkProblems();
});
