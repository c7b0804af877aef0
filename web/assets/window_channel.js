// What the windows of this program tell each other in the browser. They share no storage
// and no opener; a broadcast channel of this origin carries only labels, subjects and
// states, never a key:
//   {type: 'hello', label}                       a window's page has started
//   {type: 'draft', label, subject, saved, draft}
//                                                a compose window's text is saved or not,
//                                                and whether a draft of it exists
//   {type: 'gone', label}                        the user closed or sent it
//   {type: 'roll-call'}                          the main page asks who is open
//   {type: 'locking'}                            the main window is about to lock the store
//   {type: 'lock-ready', label, subject, saved, draft}  a compose window answers that
import { call, windowLabel } from './bridge.js';

const channel = typeof BroadcastChannel === 'function' ? new BroadcastChannel('cv-windows') : null;

export function announce(message) {
  if (channel) channel.postMessage({ ...message, label: windowLabel() });
}

export function onWindowMessage(handler) {
  if (channel) channel.addEventListener('message', (e) => { if (e.data && typeof e.data === 'object') handler(e.data); });
}

// ----- the main window's view of the compose windows -----

// Compose windows the program has opened and not yet closed: label -> {subject, saved}.
const composing = new Map();
// Compose windows the program closed since the store's state last changed.
let closedMeanwhile = [];
const kLockNotes = 'cv-lock-drafts';

export function composeOpened(label) {
  if (label.startsWith('compose-') && !composing.has(label)) composing.set(label, { label, subject: '', saved: true });
}

// The program tells of the closed windows and of the locked store in either order: a
// window closed while the store is locked was closed by the lock.
let locked = false;

export function composeClosed(label) {
  const entry = composing.get(label);
  composing.delete(label);
  if (!entry || entry.gone) return;
  closedMeanwhile.push(entry);
  if (locked) storeLocked();
}

// The store was locked: the compose windows its lock closed are remembered (in this tab
// only) for the notice after the unlock.
export function storeLocked() {
  locked = true;
  // A window the user typed nothing into has nothing to tell.
  const notes = closedMeanwhile.filter((e) => e.draft || !e.saved).map(({ subject, saved }) => ({ subject, saved }));
  closedMeanwhile = [];
  if (notes.length) keepLockNotes([...lockNotes(), ...notes]);
}

// Asks the open windows to make themselves known (a main page loaded anew).
export function rollCall() {
  if (channel) channel.postMessage({ type: 'roll-call' });
}

export function storeChanged() {
  locked = false;
  closedMeanwhile = [];
}

// What the last locks did with the compose windows they closed, until the user has read it
// (the page may be drawn more than once after an unlock).
export function lockNotes() {
  try {
    const notes = JSON.parse(sessionStorage.getItem(kLockNotes) || '[]');
    return Array.isArray(notes) ? notes : [];
  } catch {
    return [];
  }
}

function keepLockNotes(notes) {
  if (notes.length) sessionStorage.setItem(kLockNotes, JSON.stringify(notes));
  else sessionStorage.removeItem(kLockNotes);
}

export function dropLockNote(index) {
  const notes = lockNotes();
  notes.splice(index, 1);
  keepLockNotes(notes);
}

const waiting = new Set();
onWindowMessage((m) => {
  if (m.type === 'lock-ready') for (const w of waiting) w(m);
  // A compose window opened before this page was loaded makes itself known.
  if (['hello', 'draft'].includes(m.type) && typeof m.label === 'string') composeOpened(m.label);
  const entry = typeof m.label === 'string' ? composing.get(m.label) : null;
  if (!entry) return;
  if (m.type === 'draft' || m.type === 'lock-ready') {
    entry.subject = String(m.subject || '');
    entry.saved = Boolean(m.saved);
    entry.draft = Boolean(m.draft);
  } else if (m.type === 'gone') {
    entry.gone = true;
  }
});

// How long the lock waits at most for the compose windows to save their text: a window
// that does not answer (a browser that dropped it) does not hold the lock off.
const kLockWaitMs = 10000;

// Locks the store once every open compose window has saved what it holds as a draft.
export async function lockStore() {
  const open = new Set([...composing.values()].filter((e) => !e.gone).map((e) => e.label));
  if (open.size && channel) {
    await new Promise((resolve) => {
      const timer = setTimeout(done, kLockWaitMs);
      function answer(m) {
        open.delete(m.label);
        if (open.size === 0) done();
      }
      function done() {
        clearTimeout(timer);
        waiting.delete(answer);
        resolve();
      }
      waiting.add(answer);
      channel.postMessage({ type: 'locking' });
    });
  }
  return call('lock_local_encryption');
}
