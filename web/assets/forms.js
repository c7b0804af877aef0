// Pieces the groupware, chat and file pages share: labelled fields, the account chooser,
// a confirmation, the conversion between the program's UTC texts and the browser's date
// inputs, and meeting links.
import { call } from './bridge.js';
import { h, t, modal, errorLine, enterSubmits } from './ui.js';

export function field(label, input) {
  return h('label', { class: 'cv-field' }, h('span', {}, label), input);
}

// A <select name=accountId> over `accounts`; `accept` narrows the list (by default every
// account but the demo's read-only kinds are offered).
export function accountSelect(accounts, { selected = '', accept = () => true, name = 'accountId' } = {}) {
  return h('select', { name }, accounts.filter(accept).map((a) =>
    h('option', { value: a.id, selected: a.id === selected }, a.displayName ? `${a.displayName} <${a.email}>` : a.email)));
}

export function accountName(accounts, id) {
  const a = accounts.find((x) => x.id === id);
  return a ? (a.displayName || a.email) : '';
}

export function isServerAccount(a) {
  return a.kind === 'corvane';
}

// Asks a yes/no question; resolves true when the user confirmed.
export async function confirmed(title, text, yes = t('delete')) {
  let answer = false;
  await modal(title, h('p', {}, text), [
    { label: t('cancel') },
    { label: yes, primary: true, action: 'confirm', onclick: () => { answer = true; } },
  ]);
  return answer;
}

// Asks for one account (for imports); resolves its id, or null when cancelled.
export async function chooseAccount(title, accounts, accept) {
  const select = accountSelect(accounts, { accept });
  if (!select.options.length) return null;
  let chosen = null;
  await modal(title, enterSubmits(h('form', { class: 'cv-form', id: 'choose-account-form', onsubmit: (e) => e.preventDefault() },
    field(t('account'), select))), [
    { label: t('cancel') },
    { label: t('ok'), primary: true, action: 'confirm', onclick: () => { chosen = select.value; } },
  ]);
  return chosen;
}

// A line of status or error below a toolbar; `show` replaces what it shows.
export function statusLine(id) {
  const el = h('div', { class: 'cv-form-status', id, 'aria-live': 'polite' });
  return {
    el,
    ok(text) { el.replaceChildren(h('p', { class: 'cv-ok' }, text)); },
    error(e) { el.replaceChildren(errorLine(e)); },
    clear() { el.replaceChildren(); },
  };
}

const pad = (n) => String(n).padStart(2, '0');

// "YYYY-MM-DD" of a local day.
export function dayKey(d) {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// A UTC text as the value of <input type=datetime-local> in the browser's time zone.
export function toLocalInput(utc) {
  const d = new Date(utc);
  if (Number.isNaN(d.getTime())) return '';
  return `${dayKey(d)}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// The value of a datetime-local input as the program's UTC text (seconds, "Z"); null when
// the input holds no valid time.
export function fromLocalInput(value) {
  if (!value) return null;
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return null;
  return d.toISOString().replace(/\.\d{3}Z$/, 'Z');
}

// Adds `days` to a "YYYY-MM-DD" text.
export function addDays(key, days) {
  const d = new Date(key + 'T00:00:00Z');
  d.setUTCDate(d.getUTCDate() + days);
  return d.toISOString().slice(0, 10);
}

// An address the program may open as a meeting: https only (the program checks the host).
export function meetingUrl(text) {
  if (typeof text !== 'string') return null;
  const m = text.trim().match(/^https:\/\/\S+$/i);
  return m ? m[0] : null;
}

// The https links in a text that name a meeting.
export function meetingLinks(text) {
  if (typeof text !== 'string') return [];
  return (text.match(/https:\/\/[^\s<>"]+/gi) || []).filter((u) => /meet|video|call|conference|konferenz/i.test(u));
}

// Opens a meeting window; its refusal (host not permitted, not https) goes to `status`.
export async function openMeeting(url, title, status) {
  try {
    await call('open_meeting_window', { url, title: title || null });
    if (status) status.clear();
  } catch (e) {
    if (status) status.error(e);
  }
}

export function meetingButton(url, title, status) {
  return h('button', { type: 'button', class: 'cv-meeting', 'data-meeting-url': url, onclick: () => openMeeting(url, title, status) }, t('meeting.join'));
}
