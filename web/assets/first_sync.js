// The first synchronisation of an account as a notice of its own: while it runs, a bar
// and the program's running line (which folder it is at); when it has ended, what the
// account now holds, or why it failed. A synchronisation is the first one when the
// account has never been synchronised, or is not in the page's list yet (just added, the
// list not yet redrawn), and this page has not seen the account's first run end.
import { call } from './bridge.js';
import { h, t, formatCount } from './ui.js';

const notices = new Map();  // account id -> the notice while its first run goes on
// Accounts whose first run this page has seen end. A run after it is no first one, even
// while the page's list still holds the account as never synchronised: a pass of the
// scheduler that waited for the first run begins the moment it ends, before the page has
// read the list again.
const ended = new Set();

// The program's running line names the folder as "Ordner <i> von <n>"; that is the bar's
// measure. Lines without it (the run's start) leave the bar running without a measure.
function folderPlace(message) {
  const m = /Ordner (\d+) von (\d+)/.exec(message || '');
  return m ? { index: Number(m[1]), count: Number(m[2]) } : null;
}

// `p`: a "sync:progress" payload; `accounts`: the page's account list, or null while it
// has not been read yet; `place`: the element that holds the notices.
export function firstSyncProgress(p, accounts, place) {
  if (!p || !p.accountId || !place) return;
  let notice = notices.get(p.accountId);
  if (!notice || !notice.isConnected) {
    notices.delete(p.accountId);
    notice = null;
    if (p.phase !== 'syncing' || !accounts || ended.has(p.accountId)) return;
    const account = accounts.find((a) => a.id === p.accountId);
    if (account && account.lastSyncUtc) return;
    notice = h('div', { class: 'cv-notice cv-first-sync', role: 'status', 'data-first-sync': p.accountId });
    // The run's first line names the address of an account the list does not hold yet.
    notice.dataset.account = account ? account.email : (p.message || '').replace(/^Synchronisiere (\S+).*$/s, '$1');
    notices.set(p.accountId, notice);
    place.append(notice);
  }
  const name = notice.dataset.account;
  notice.dataset.phase = p.phase;
  if (p.phase === 'syncing') {
    const at = folderPlace(p.message);
    const bar = at ? h('progress', { max: at.count, value: at.index - 1 }) : h('progress', {});
    // The heading names the account already; the line says where the run is.
    const line = (p.message || '').replace(/^Synchronisiere \S+ \.\.\.\s*/, '');
    notice.replaceChildren(
      h('strong', {}, t('firstSync.running', { account: name })), h('br'),
      bar, ' ', h('span', { class: 'cv-first-sync-line' }, line));
    return;
  }
  notices.delete(p.accountId);
  ended.add(p.accountId);
  const close = h('button', { type: 'button', class: 'cv-icon', 'aria-label': t('close'), title: t('close'), onclick: () => notice.remove() }, '×');
  if (p.phase === 'error') {
    notice.classList.add('cv-notice-error');
    notice.setAttribute('role', 'alert');
    notice.replaceChildren(close, t('firstSync.failed', { account: name }), ' ',
      h('span', { class: 'cv-error-detail' }, p.message || ''));
    return;
  }
  // Done: what the account holds now, counted from its folders, above the program's own
  // line (new mail, folders it could not read).
  const line = h('div', { class: 'cv-muted cv-first-sync-line' }, p.message || '');
  notice.replaceChildren(close, line);
  summarise(p.accountId, name, notice, close, line);
}

async function summarise(accountId, name, notice, close, line) {
  let folders;
  try {
    folders = await call('list_folders', { accountId });
  } catch {
    return;  // the program's own line stays
  }
  if (!notice.isConnected || !Array.isArray(folders)) return;
  const total = folders.reduce((n, f) => n + (Number(f.totalCount) || 0), 0);
  notice.replaceChildren(close,
    h('strong', { class: 'cv-first-sync-summary' }, t(total === 1 ? 'firstSync.doneOne' : 'firstSync.done', {
      account: name, count: formatCount(total), folders: formatCount(folders.length),
    })), line);
}
