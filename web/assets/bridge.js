// The page's bridge to the program: commands as POST /ipc/<name> under the window's token,
// the window's events and shell notices as a stream from /events.
//
// The token arrives in the URL fragment (never sent to a server, never in a log) and is
// moved into this tab's session storage at once, so a reload keeps working and the address
// bar no longer shows it.
//
// Session storage belongs to this tab alone: the main page opens every other window without
// an opener, so no window starts with a copy of another's storage or can reach into it.
// The main page adds the window's label to the fragment ("label=compose-…"), since a window
// opened without an opener cannot rely on its name.
const fragment = new URLSearchParams(location.hash.slice(1));
if (fragment.has('token')) {
  sessionStorage.setItem('cv-token', fragment.get('token'));
  if (/^(compose|reader)-/.test(fragment.get('label') || '')) sessionStorage.setItem('cv-label', fragment.get('label'));
  history.replaceState(null, '', location.pathname + location.search);
}
const token = sessionStorage.getItem('cv-token') || '';
const auth = { Authorization: 'CVWindow ' + token };

async function post(path, body) {
  const r = await fetch(path, {
    method: 'POST',
    headers: { ...auth, 'Content-Type': 'application/json' },
    body: JSON.stringify(body ?? {}),
  });
  let answer;
  try {
    answer = await r.json();
  } catch {
    answer = { error: `HTTP ${r.status}` };
  }
  if (answer && typeof answer === 'object' && 'error' in answer) {
    const e = new Error(answer.error);
    // The program does not know this window's key (none, or one of a window since closed).
    if (r.status === 401) e.noKey = true;
    throw e;
  }
  return answer.ok;
}

// Calls a command with its JSON arguments; resolves with its result, rejects with an Error
// whose message is the program's own text.
export function call(cmd, args = {}) {
  return post('/ipc/' + encodeURIComponent(cmd), args);
}

// Answers a dialog the program asked this window for: paths, or null for cancel.
export function answerDialog(id, paths) {
  return post('/shell/dialog/' + id, { paths });
}

// One tab per window takes the window's event stream: a second tab on the same address
// (a duplicated tab, the address opened twice) would take it from the first one and the
// two would take it back and forth. `now` resolves with whether this tab holds the stream;
// `later()` resolves once it does, after the tab that held it has gone. The lock's name
// carries the window's label only, never its key.
export function claimStream() {
  if (!navigator.locks) return { now: Promise.resolve(true), later: () => Promise.resolve() };
  const name = 'cv-events:' + windowLabel();
  // Held as long as this tab lives.
  const forever = new Promise(() => {});
  const now = new Promise((resolve) => {
    navigator.locks.request(name, { ifAvailable: true }, (lock) => {
      resolve(Boolean(lock));
      return lock ? forever : undefined;
    });
  });
  const later = () => new Promise((resolve) => {
    navigator.locks.request(name, () => {
      resolve();
      return forever;
    });
  });
  return { now, later };
}

// Feeds every message of this window's stream to onMessage; reconnects after a broken
// connection until the window is closed. A reconnect names the last message handled
// (Last-Event-ID, as EventSource would), so the program sends what came meanwhile; when it
// cannot, it sends {"shell":"resync"} and the page draws itself anew.
export async function listen(onMessage) {
  let delay = 250;
  let lastId = '';
  for (;;) {
    let closed = false;
    try {
      const headers = lastId ? { ...auth, 'Last-Event-ID': lastId } : auth;
      const r = await fetch('/events', { headers, cache: 'no-store' });
      if (r.status === 401) return;  // the window is gone
      const reader = r.body.pipeThrough(new TextDecoderStream()).getReader();
      let buffered = '';
      delay = 250;
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffered += value;
        let end;
        while ((end = buffered.indexOf('\n\n')) >= 0) {
          const block = buffered.slice(0, end);
          buffered = buffered.slice(end + 2);
          let id = null;
          let message = null;
          for (const line of block.split('\n')) {
            if (line.startsWith('id: ')) id = line.slice(4);
            else if (line.startsWith('data: ')) message = JSON.parse(line.slice(6));
          }
          if (!message) continue;
          if (message.shell === 'window-closed' && message.label === windowLabel()) closed = true;
          try {
            onMessage(message);
          } catch (e) {
            console.warn('event handler failed', e);
          }
          // A new stream starts after the last message handled.
          if (id !== null) lastId = id;
        }
      }
    } catch {
      // A dropped connection: try again shortly.
    }
    if (closed) return;
    await new Promise((resolve) => setTimeout(resolve, delay));
    delay = Math.min(delay * 2, 5000);
  }
}

// The label this page's window has: "main", or "compose-…"/"reader-…" as the main page
// named it (in the fragment, or as the window's name).
export function windowLabel() {
  const named = sessionStorage.getItem('cv-label') || window.name;
  return named && /^(compose|reader)-/.test(named) ? named : 'main';
}

// Whether this page holds a window key at all.
export function hasToken() {
  return token !== '';
}
