// The main window: accounts and their folders, the message list with paging, sorting,
// filters and search, the message detail, settings, the lock, and the windows and dialogs
// the program asks this page to show.
import { call, listen, answerDialog, hasToken, claimStream } from './bridge.js';
import {
  h, t, clear, modal, formatDate, errorLine, loadSettingsAndLanguage, loadLanguage, applyAppearance,
  reportError,
} from './ui.js';
import { renderMessage } from './message_view.js';
import { showAddAccount } from './accounts.js';
import { showSettings } from './settings.js';
import { areas } from './areas.js';
import { mountArea } from './area_mount.js';
import { applyWallpaper } from './wallpaper.js';
import { trackActivity } from './activity.js';
import {
  lockStore, composeOpened, composeClosed, storeLocked, storeChanged, lockNotes, dropLockNote, onWindowMessage, rollCall,
} from './window_channel.js';
import { folderBar, accountTools, demoButton, messageActions, showSnoozed, showOutbox } from './mail_tools.js';
import { firstSyncProgress } from './first_sync.js';

const kPageSize = 50;
const state = {
  settings: null,
  encryption: null,
  accounts: [],
  accountsRead: false,  // whether the account list has been read once
  folders: new Map(),  // account id -> folders
  folderId: null,      // null: every inbox
  sort: 'date_desc',
  filter: '',
  query: '',
  offset: 0,
  messages: [],
  selected: null,
  area: 'mail',
};

const ui = {};

function layout() {
  ui.status = h('span', { id: 'status', class: 'cv-status', 'aria-live': 'polite' }, t('loading'));
  ui.lock = h('button', { type: 'button', id: 'lock', hidden: true, onclick: lockNow }, t('lock'));
  const top = h('header', { class: 'cv-top' },
    h('img', { src: '/img/corvane-mark.svg', alt: '', class: 'cv-mark' }),
    h('h1', { class: 'cv-app-name' }, t('appName')),
    h('button', { type: 'button', id: 'compose', class: 'cv-primary', onclick: () => compose({}) }, t('compose')),
    h('button', { type: 'button', id: 'sync-all', onclick: syncAll }, t('syncAll')),
    h('button', { type: 'button', id: 'outbox', onclick: async () => { await showOutbox(); await refreshOutbox(); } }, t('mt.outbox'),
      ui.outboxCount = h('span', { class: 'cv-count', id: 'outbox-count', hidden: true })),
    h('button', { type: 'button', id: 'snoozed', onclick: () => showSnoozed({ open: openMessage }) }, t('mt.snoozed')),
    h('button', { type: 'button', id: 'settings', onclick: openSettings }, t('settings')),
    ui.lock, ui.status);
  ui.side = h('nav', { class: 'cv-side', id: 'accounts' });
  ui.search = h('input', { type: 'search', name: 'query', placeholder: t('searchPlaceholder'), 'aria-label': t('search') });
  ui.sortSelect = h('select', { name: 'sort', 'aria-label': t('sort'), onchange: (e) => { state.sort = e.target.value; state.offset = 0; loadMessages(); } },
    ['date_desc', 'date_asc', 'from_asc', 'from_desc', 'size_desc', 'size_asc'].map((k) =>
      h('option', { value: k }, t('sort.' + k))));
  ui.filterSelect = h('select', { name: 'filter', 'aria-label': t('filter'), onchange: (e) => { state.filter = e.target.value; state.offset = 0; loadMessages(); } },
    ['', 'unread', 'flagged', 'attachments'].map((k) => h('option', { value: k }, t('filter.' + (k || 'all')))));
  const searchForm = h('form', { class: 'cv-search', id: 'messages-search', role: 'search', onsubmit: (e) => { e.preventDefault(); state.query = ui.search.value.trim(); state.offset = 0; loadMessages(); } },
    ui.search, h('button', { type: 'submit' }, t('search')));
  ui.list = h('ul', { class: 'cv-messages', id: 'messages', role: 'listbox', 'aria-label': t('messages') });
  ui.pager = h('div', { class: 'cv-pager' });
  ui.listStatus = h('div');
  ui.folderBar = h('div');
  ui.detail = h('article', { class: 'cv-detail', id: 'detail' }, h('p', { class: 'cv-muted' }, t('selectMessage')));
  ui.notices = h('div', { class: 'cv-notices', id: 'notices' });
  ui.mail = h('main', { class: 'cv-main', id: 'mail', 'aria-label': t('mail') }, ui.side,
    h('section', { class: 'cv-list' }, h('div', { class: 'cv-toolbar' }, searchForm, ui.sortSelect, ui.filterSelect), ui.folderBar, ui.listStatus, ui.list, ui.pager),
    ui.detail);
  ui.area = h('div', { class: 'cv-area', id: 'area', hidden: true });
  ui.counts = new Map();
  const entry = (id, label) => {
    const count = h('span', { class: 'cv-count', hidden: true });
    ui.counts.set(id, count);
    return h('button', { type: 'button', class: 'cv-nav', 'data-area': id, id: 'nav-' + id, onclick: () => showArea(id) }, label, count);
  };
  ui.nav = h('nav', { class: 'cv-areas', id: 'areas', 'aria-label': t('areas') },
    entry('mail', t('mail')), areas.map((a) => entry(a.id, a.label())));
  clear(document.getElementById('app'), top, ui.nav, ui.mail, ui.area, ui.notices);
}

// ----- the areas beside mail -----

const areaApp = {
  accounts: () => state.accounts,
  compose: (args) => compose(args),
  setCount: (id, n) => {
    const el = ui.counts && ui.counts.get(id);
    if (!el) return;
    el.textContent = n > 0 ? String(n) : '';
    el.hidden = !(n > 0);
  },
};

// Shows area `id` (or mail); resolves once the area has drawn itself.
function showArea(id) {
  const previous = areas.find((a) => a.id === state.area);
  if (previous) previous.unmount();
  state.area = areas.some((a) => a.id === id) ? id : 'mail';
  for (const b of ui.nav.querySelectorAll('.cv-nav')) b.classList.toggle('cv-selected', b.dataset.area === state.area);
  ui.mail.hidden = state.area !== 'mail';
  ui.area.hidden = state.area === 'mail';
  const area = areas.find((a) => a.id === state.area);
  if (!area) {
    clear(ui.area);
    return Promise.resolve();
  }
  const place = ui.area;
  return mountArea(place, area, areaApp).catch((e) => {
    if (place.isConnected && state.area === area.id) place.append(errorLine(e));
    reportError('area', e);
  });
}

function setStatus(text) {
  ui.status.textContent = text;
  ui.status.title = text;  // the whole line, where the bar cuts it short
}

// ----- the lock -----

async function refreshEncryption() {
  try {
    state.encryption = await call('get_encryption_status');
  } catch {
    state.encryption = null;
  }
  if (ui.lock) ui.lock.hidden = !(state.encryption && state.encryption.enabled && !state.encryption.locked);
  return state.encryption;
}

async function lockNow() {
  try {
    await lockStore();
  } catch (e) {
    ui.notices.append(errorLine(e));
  }
}

// After an unlock the page is drawn once. The unlock's own status event may come before its
// answer or after it: a drawing that event began reads the open store already, and one that
// this answer begins makes the later event a change to nothing.
async function drawUnlocked() {
  if (drawing) await drawing;
  if (state.encryption && !state.encryption.locked) return;
  state.encryption = state.encryption ? { ...state.encryption, locked: false } : null;
  await start();
}

function showUnlock() {
  const password = h('input', { type: 'password', name: 'password', autocomplete: 'current-password', required: true });
  const problem = h('div');
  const form = h('form', { class: 'cv-unlock', onsubmit: async (e) => {
    e.preventDefault();
    problem.replaceChildren();
    try {
      await call('unlock_local_encryption', { password: password.value });
      password.value = '';
      await drawUnlocked();
    } catch (err) {
      problem.append(errorLine(err));
    }
  } },
  h('h2', {}, t('locked')),
  h('label', {}, t('masterPassword'), password),
  h('button', { type: 'submit', class: 'cv-primary' }, t('unlock')), problem);
  clear(document.getElementById('app'), h('div', { class: 'cv-locked' }, form));
  password.focus();
}

// ----- accounts and folders -----

async function loadAccounts() {
  try {
    state.accounts = await call('list_accounts');
    state.accountsRead = true;
  } catch (e) {
    clear(ui.side, errorLine(e));
    return;
  }
  await Promise.all(state.accounts.map(async (a) => {
    try {
      state.folders.set(a.id, await call('list_folders', { accountId: a.id }));
    } catch (e) {
      state.folders.set(a.id, e);
    }
  }));
  renderSide();
}

function folderTree(folders) {
  const byParent = new Map();
  for (const f of folders) {
    const key = f.parentRemoteId ?? '';
    if (!byParent.has(key)) byParent.set(key, []);
    byParent.get(key).push(f);
  }
  const known = new Set(folders.map((f) => f.remoteId));
  const roots = folders.filter((f) => !f.parentRemoteId || !known.has(f.parentRemoteId));
  const branch = (list) => h('ul', { class: 'cv-folders' }, list.map((f) => h('li', {},
    h('button', {
      type: 'button',
      class: 'cv-folder' + (state.folderId === f.id ? ' cv-selected' : ''),
      'data-folder-id': f.id,
      'data-special-use': f.specialUse || '',
      onclick: () => selectFolder(f.id),
    }, h('span', { class: 'cv-folder-name' }, f.name),
    f.unreadCount > 0 ? h('span', { class: 'cv-count' }, f.unreadCount) : null),
    byParent.has(f.remoteId) ? branch(byParent.get(f.remoteId)) : null)));
  return branch(roots);
}

// Unread messages in every inbox: on "all inboxes" and in the tab's title.
function unreadInboxes() {
  let n = 0;
  for (const folders of state.folders.values()) {
    if (Array.isArray(folders)) for (const f of folders) if (f.specialUse === 'inbox') n += f.unreadCount || 0;
  }
  return n;
}

function renderSide() {
  const unread = unreadInboxes();
  document.title = (unread > 0 ? `(${unread}) ` : '') + t('appName');
  const items = [
    h('button', {
      type: 'button', id: 'unified-inbox',
      class: 'cv-folder' + (state.folderId === null ? ' cv-selected' : ''),
      onclick: () => selectFolder(null),
    }, h('span', { class: 'cv-folder-name' }, t('unifiedInbox')),
    unreadInboxes() > 0 ? h('span', { class: 'cv-count', id: 'unified-unread' }, unreadInboxes()) : null),
    h('h3', {}, t('accounts')),
  ];
  if (state.accounts.length === 0) items.push(h('p', { class: 'cv-muted' }, t('noAccounts')));
  for (const a of state.accounts) {
    const folders = state.folders.get(a.id);
    items.push(h('section', { class: 'cv-account', 'data-account-id': a.id },
      h('div', { class: 'cv-account-head' },
        h('span', { class: 'cv-dot', style: `background:${/^#[0-9a-fA-F]{3,8}$/.test(a.color) ? a.color : '#888'}` }),
        h('span', { class: 'cv-account-name', title: a.email }, a.displayName || a.email),
        h('button', { type: 'button', class: 'cv-icon', title: t('deleteAccount'), 'aria-label': t('deleteAccount'), onclick: () => deleteAccount(a) }, '×')),
      a.lastError ? h('p', { class: 'cv-error' }, a.lastError) : null,
      accountTools(a, { report: (e) => ui.notices.append(errorLine(e)), refresh: refreshAll }),
      folders instanceof Error ? errorLine(folders) : folderTree(folders || [])));
  }
  items.push(h('button', { type: 'button', id: 'add-account', onclick: addAccount }, t('addAccount')));
  items.push(demoButton({ report: (e) => ui.notices.append(errorLine(e)), refresh: refreshAll }));
  clear(ui.side, items);
  renderFolderBar();
}

async function addAccount() {
  await showAddAccount(async () => {
    await loadAccounts();
    await loadMessages();
  });
}

async function deleteAccount(a) {
  let confirmed = false;
  await modal(t('deleteAccount'), h('p', {}, t('confirmDeleteAccount', { email: a.email })), [
    { label: t('cancel') },
    { label: t('delete'), primary: true, action: 'confirm', onclick: () => { confirmed = true; } },
  ]);
  if (!confirmed) return;
  try {
    await call('delete_account', { accountId: a.id });
  } catch (e) {
    ui.notices.append(errorLine(e));
  }
  const folders = state.folders.get(a.id);
  if (Array.isArray(folders) && folders.some((f) => f.id === state.folderId)) state.folderId = null;
  state.folders.delete(a.id);
  await loadAccounts();
  await loadMessages();
}

async function refreshAll() {
  await loadAccounts();
  await loadMessages();
}

function findFolder(id) {
  for (const folders of state.folders.values()) {
    if (!Array.isArray(folders)) continue;
    const f = folders.find((x) => x.id === id);
    if (f) return { folder: f, folders };
  }
  return null;
}

function renderFolderBar() {
  const found = state.folderId ? findFolder(state.folderId) : null;
  if (!found) {
    if (state.folderId) state.folderId = null;
    clear(ui.folderBar);
    return;
  }
  clear(ui.folderBar, folderBar(found.folder, found.folders, { report: (e) => ui.listStatus.append(errorLine(e)), refresh: refreshAll }));
}

function selectFolder(id) {
  state.folderId = id;
  state.offset = 0;
  state.query = '';
  ui.search.value = '';
  renderSide();
  loadMessages();
}

// ----- the message list -----

// Every load of the list (a folder, a page, a search, a refresh after new mail) takes the
// next number; an answer is drawn only while its number is still the newest, so a slow
// answer for a folder left meanwhile never fills the list of the folder now selected.
let listLoads = 0;
async function loadMessages() {
  const mine = ++listLoads;
  ui.listStatus.replaceChildren();
  let messages;
  let problem = null;
  try {
    if (state.query) {
      messages = await call('search_messages', { query: state.query, limit: kPageSize });
    } else {
      const args = { unifiedInbox: state.folderId === null, sort: state.sort, limit: kPageSize, offset: state.offset };
      if (state.folderId) args.folderId = state.folderId;
      if (state.filter) args.filter = state.filter;
      messages = await call('list_messages', args);
    }
  } catch (e) {
    messages = [];
    problem = e;
  }
  if (mine !== listLoads) return;
  state.messages = messages;
  if (problem) ui.listStatus.append(errorLine(problem));
  ui.list.dataset.folderId = state.query ? '' : (state.folderId || '');
  ui.list.dataset.query = state.query;
  renderList();
}

function renderList() {
  if (state.messages.length === 0) {
    clear(ui.list, h('li', { class: 'cv-muted' }, t('noMessages')));
  } else {
    // A list box of options: the selected row says so, and an unread one says that in its
    // name; the row that is selected (or the first) is the one the Tab key reaches.
    const focusable = state.messages.some((m) => m.id === state.selected) ? state.selected : state.messages[0].id;
    clear(ui.list, state.messages.map((m) => h('li', {
        role: 'option',
        class: 'cv-msg' + (m.isRead ? '' : ' cv-unread') + (state.selected === m.id ? ' cv-selected' : ''),
        'data-message-id': m.id,
        'aria-selected': state.selected === m.id ? 'true' : 'false',
        tabindex: m.id === focusable ? '0' : '-1',
        'aria-label': [m.isRead ? null : t('unread'), m.fromName || m.fromAddr, m.subject || t('noSubject'), m.hasAttachments ? t('attachments') : null].filter(Boolean).join(', '),
        onclick: () => openMessage(m.id),
        ondblclick: () => call('open_reader_window', { messageId: m.id, title: m.subject || undefined }).catch((e) => ui.listStatus.append(errorLine(e))),
      },
      h('span', { class: 'cv-msg-from' }, m.fromName || m.fromAddr),
      h('span', { class: 'cv-msg-date' }, formatDate(m.receivedAtUtc)),
      h('span', { class: 'cv-msg-subject' }, m.isFlagged ? '★ ' : '',
        m.hasAttachments ? h('span', { class: 'cv-att-mark', title: t('attachments') }) : null, m.subject || t('noSubject')),
      (m.labels || []).length ? h('span', { class: 'cv-msg-labels' }, m.labels.map((l) => h('span', { class: 'cv-label' }, l))) : null,
      h('span', { class: 'cv-msg-snippet' }, m.snippet || ''))));
  }
  const paging = !state.query;
  clear(ui.pager,
    h('button', { type: 'button', id: 'page-prev', disabled: !paging || state.offset === 0, onclick: () => { state.offset = Math.max(0, state.offset - kPageSize); loadMessages(); } }, t('previous')),
    state.messages.length ? h('span', {}, t('pageOf', { from: state.offset + 1, to: state.offset + state.messages.length })) : null,
    h('button', { type: 'button', id: 'page-next', disabled: !paging || state.messages.length < kPageSize, onclick: () => { state.offset += kPageSize; loadMessages(); } }, t('next')));
}

// As with the list: only the newest message asked for is drawn.
let detailLoads = 0;
async function openMessage(id) {
  const mine = ++detailLoads;
  state.selected = id;
  renderList();
  clear(ui.detail, h('p', { class: 'cv-muted' }, t('loading')));
  let detail;
  try {
    detail = await call('get_message_detail', { messageId: id });
  } catch (e) {
    if (mine === detailLoads) clear(ui.detail, errorLine(e));
    return;
  }
  if (mine !== detailLoads) return;
  const s = detail.summary;
  if (!s.isRead) {
    call('set_message_flags', { messageId: id, isRead: true }).catch(() => {});
    s.isRead = true;
    const row = state.messages.find((m) => m.id === id);
    if (row) row.isRead = true;
    // The folder's count (and the title's) go down with it.
    const found = findFolder(s.folderId);
    if (found && found.folder.unreadCount > 0) {
      found.folder.unreadCount -= 1;
      renderSide();
    }
    renderList();
  }
  renderMessage(ui.detail, detail, {
    blockRemoteImages: state.settings ? state.settings.blockRemoteImages !== false : true,
    actions: [
      { id: 'reply', label: t('reply'), run: () => compose({ accountId: s.accountId, replyToMessageId: id, mode: 'reply' }) },
      { id: 'reply-all', label: t('replyAll'), run: () => compose({ accountId: s.accountId, replyToMessageId: id, mode: 'replyAll' }) },
      { id: 'forward', label: t('forward'), run: () => compose({ accountId: s.accountId, replyToMessageId: id, mode: 'forward' }) },
      { id: 'open-reader', label: t('openInWindow'), run: () => call('open_reader_window', { messageId: id, title: s.subject || undefined }) },
      { id: 'mark-unread', label: t('markUnread'), run: async () => { await call('set_message_flags', { messageId: id, isRead: false }); await loadMessages(); } },
      { id: 'flag', label: s.isFlagged ? t('unflag') : t('flag'), run: async () => { await call('set_message_flags', { messageId: id, isFlagged: !s.isFlagged }); await openMessage(id); } },
      { id: 'delete', label: t('delete'), run: () => deleteAndShowNext(id, Math.max(0, state.messages.findIndex((m) => m.id === id))) },
      ...messageActions(detail, Array.isArray(state.folders.get(s.accountId)) ? state.folders.get(s.accountId) : [], {
        refresh: async () => { state.selected = null; clear(ui.detail); await refreshAll(); },
        reopen: () => openMessage(id),
      }),
    ],
  });
}

// ----- commands of the header -----

async function compose(args) {
  const clean = Object.fromEntries(Object.entries(args).filter(([, v]) => v !== undefined && v !== null));
  try {
    await call('open_compose_window', clean);
  } catch (e) {
    ui.notices.append(errorLine(e));
  }
}

async function syncAll() {
  setStatus(t('loading'));
  try {
    await call('sync_all_accounts');
    setStatus(t('syncDone'));
  } catch (e) {
    setStatus(e.message);
  }
}

async function openSettings() {
  await showSettings(state.settings, async (saved) => {
    state.settings = saved;
    applyAppearance(saved);
    await loadLanguage(saved);
    await start();
  });
}

// ----- what the program sends -----

// Every other window opens without an opener and without a referrer: its page can neither
// reach this one nor start with a copy of this tab's storage, where this window's key is.
// Such an open tells nothing of whether the browser let the window open; a window that
// started says so on the windows' channel. Without the user's recent click a browser
// blocks it, so then the page also offers the click until the window has said hello.
function openWindow(message) {
  const size = message.label.startsWith('compose-') ? 'width=900,height=720' : 'width=960,height=800';
  const features = 'noopener,noreferrer,popup,' + size;
  // Pages of ours learn their label from the fragment, beside their key.
  const url = /#token=/.test(message.url) ? message.url + '&label=' + encodeURIComponent(message.label) : message.url;
  composeOpened(message.label);
  const clicked = !navigator.userActivation || navigator.userActivation.isActive;
  window.open(url, message.label, features);
  if (clicked || !/#token=/.test(message.url)) return;
  const notice = h('div', { class: 'cv-notice', 'data-window': message.label },
    t('newWindow'), ' ', message.title || message.label, ' ',
    h('button', { type: 'button', onclick: () => { window.open(url, message.label, features); notice.remove(); } }, t('openWindow')));
  ui.notices.append(notice);
}

onWindowMessage((m) => {
  if (m.type === 'hello' && ui.notices) {
    for (const n of ui.notices.querySelectorAll('[data-window]')) if (n.dataset.window === m.label) n.remove();
  }
});

// The compose windows a lock closed, as the notice after the unlock tells of them.
function showLockNotes() {
  for (const n of ui.notices.querySelectorAll('[data-lock-draft]')) n.remove();
  const notes = lockNotes();
  notes.forEach((note, index) => {
    const subject = note.subject || t('noSubject');
    const notice = h('div', { class: 'cv-notice', 'data-lock-draft': note.saved ? 'saved' : 'lost' },
      note.saved ? t('lockDraftSaved', { subject }) : t('lockDraftLost', { subject }), ' ',
      h('button', { type: 'button', onclick: () => { dropLockNote(index); showLockNotes(); } }, t('close')));
    ui.notices.append(notice);
  });
}

// The dialogs on screen: a request the program sends again (after a resync) is not shown twice.
const asking = new Set();
async function askDialog(message) {
  if (asking.has(message.dialog)) return;
  asking.add(message.dialog);
  try {
    await showDialog(message);
  } finally {
    asking.delete(message.dialog);
  }
}

async function showDialog(message) {
  if (message.kind === 'message') {
    await modal(message.title || t('appName'), h('p', {}, message.message || ''), [{ label: t('ok'), primary: true }]);
    await answerDialog(message.dialog, null).catch(() => {});
    return;
  }
  const paths = h('textarea', { name: 'paths', rows: message.multiple ? 4 : 1, value: message.suggestedName || '' });
  let answer = null;
  const filters = (message.filters || []).map((f) => `${f.name} (${(f.extensions || []).map((x) => '*.' + x).join(', ')})`).join('; ');
  await modal(message.title || t('appName'), [
    filters ? h('p', { class: 'cv-muted' }, filters) : null,
    h('label', {}, t('dialogPaths'), paths),
  ], [
    { label: t('cancel') },
    { label: t('ok'), primary: true, action: 'confirm', onclick: () => { answer = paths.value.split('\n').map((p) => p.trim()).filter(Boolean); } },
  ]);
  await answerDialog(message.dialog, answer && answer.length ? answer : null).catch(() => {});
}

let refreshTimer = null;
function refreshSoon() {
  clearTimeout(refreshTimer);
  refreshTimer = setTimeout(async () => {
    await loadAccounts();
    await loadMessages();
  }, 150);
}

const syncing = new Set();
function onMessage(m) {
  if (m.shell === 'window-opened') return openWindow(m);
  if (m.shell === 'window-closed') {
    composeClosed(m.label);
    for (const n of ui.notices ? ui.notices.querySelectorAll('[data-window]') : []) if (n.dataset.window === m.label) n.remove();
    return;
  }
  if ('dialog' in m) return askDialog(m);
  // Events were lost beyond what the program keeps: draw from fresh answers.
  if (m.shell === 'resync') return start();
  if (!m.event) return;
  switch (m.event) {
    case 'sync:progress': {
      // The line shows a running synchronisation, and "Ready." once the last one is done.
      const p = m.payload || {};
      const account = state.accounts.find((a) => a.id === p.accountId);
      if (p.phase === 'syncing') syncing.add(p.accountId);
      else syncing.delete(p.accountId);
      if (p.phase === 'error') setStatus(t('syncFailed', { account: account ? account.email : '', message: p.message || '' }));
      else if (p.phase === 'done' && syncing.size === 0) setStatus(t('ready'));
      else setStatus(t('syncing', { account: account ? account.email : '', message: p.message || p.phase || '' }));
      firstSyncProgress(p, state.accountsRead ? state.accounts : null, ui.notices);
      break;
    }
    case 'mail:updated':
    case 'accounts:changed':
      refreshSoon();
      break;
    case 'encryption:changed': {
      // Only a change between locked, plain and encrypted redraws the page.
      const was = state.encryption;
      const now = m.payload;
      if (now && now.locked) storeLocked();
      else storeChanged();
      if (!was || !now || was.enabled !== now.enabled || was.locked !== now.locked) start();
      else state.encryption = now;
      break;
    }
    case 'outbox:updated':
      refreshOutbox();
      break;
    case 'update:available':
      if (m.payload && m.payload.updateAvailable) showUpdateNotice(m.payload);
      break;
    default:
      break;
  }
  for (const a of areas) a.onEvent(m);
}

// The outbox as the header shows it: how many messages wait, and a notice for each one
// whose sending failed, with the program's own reason, once per attempt.
let outboxLoads = 0;
async function refreshOutbox() {
  const mine = ++outboxLoads;
  let items;
  try {
    items = await call('list_outbox');
  } catch {
    return;
  }
  if (mine !== outboxLoads || !ui.outboxCount || !ui.outboxCount.isConnected) return;
  ui.outboxCount.textContent = items.length ? String(items.length) : '';
  ui.outboxCount.hidden = items.length === 0;
  ui.outboxCount.setAttribute('aria-label', t('outboxWaiting', { count: items.length }));
  const failed = new Set();
  for (const item of items) {
    if (item.status !== 'failed' && !item.lastError) continue;
    const key = `${item.id}:${item.attempts || 0}`;
    failed.add(item.id);
    const old = [...ui.notices.querySelectorAll('[data-outbox-failed]')].find((n) => n.dataset.outboxFailed === item.id);
    if (old && old.dataset.attempt === key) continue;
    if (old) old.remove();
    const notice = h('div', { class: 'cv-notice cv-notice-error', role: 'alert', 'data-outbox-failed': item.id, 'data-attempt': key },
      t('sendFailed', { subject: item.subject || t('noSubject') }), ' ',
      h('span', { class: 'cv-error-detail' }, item.lastError || ''), ' ',
      h('button', { type: 'button', onclick: async () => { notice.remove(); await showOutbox(); await refreshOutbox(); } }, t('mt.outbox')));
    ui.notices.append(notice);
  }
  // A message sent meanwhile, or deleted from the outbox, takes its notice along.
  for (const n of ui.notices.querySelectorAll('[data-outbox-failed]')) if (!failed.has(n.dataset.outboxFailed)) n.remove();
}

function showUpdateNotice(info) {
  if (!ui.notices || ui.notices.querySelector('[data-update]')) return;
  const notice = h('div', { class: 'cv-notice', 'data-update': info.latestVersion || '' },
    t('upd.availableNotice', { version: info.latestVersion || '' }), ' ',
    h('button', { type: 'button', onclick: () => { notice.remove(); document.getElementById('nav-updates')?.click(); } }, t('upd.show')));
  ui.notices.append(notice);
}

// ----- start -----

// Draws the page anew. Calls while a drawing runs are folded into one more drawing after it,
// so an unlock and its event do not draw two pages over each other.
let drawing = null;
let drawAgain = false;
function start() {
  if (drawing) {
    drawAgain = true;
    return drawing;
  }
  drawing = (async () => {
    try {
      do {
        drawAgain = false;
        await draw();
      } while (drawAgain);
    } finally {
      drawing = null;
    }
  })();
  return drawing;
}

// A tab without this window's key (a history entry, a bookmark, another browser) can do
// nothing: it says so, and where the address with the key is, instead of drawing an
// interface whose every step would fail.
async function keyKnown() {
  if (!hasToken()) return false;
  try {
    await call('get_encryption_status');
    return true;
  } catch (e) {
    return !e.noKey;
  }
}

async function showNoKey() {
  await loadLanguage(null);
  document.documentElement.classList.remove('cv-booting');
  document.title = t('noKey.title') + ' – corvane Desktop';
  clear(document.getElementById('app'), h('main', { class: 'cv-locked', id: 'no-key' },
    h('div', { class: 'cv-card' },
      h('h1', {}, t('noKey.title')),
      h('p', {}, t('noKey.why')),
      h('p', {}, t('noKey.where')),
      h('p', {}, h('code', {}, '$XDG_RUNTIME_DIR/corvane-desktop/*.url')),
      h('p', { class: 'cv-muted' }, t('noKey.private')))));
}

async function draw() {
  if (!(await keyKnown())) {
    await showNoKey();
    return;
  }
  state.settings = await loadSettingsAndLanguage();
  const encryption = await refreshEncryption();
  document.documentElement.classList.remove('cv-booting');
  if (encryption && encryption.locked) {
    showUnlock();
    return;
  }
  layout();
  ui.lock.hidden = !(encryption && encryption.enabled);
  applyWallpaper();
  showLockNotes();
  refreshOutbox();
  await loadAccounts();
  await loadMessages();
  for (const a of areas) if (a.init) await a.init(areaApp);
  // The page is ready once the open area has drawn itself too.
  await showArea(state.area);
  setStatus(t('ready'));
}

// ----- the keyboard -----

// Keys of the mail view, as mail programs have them: arrows or j/k move in the list, Enter
// opens in a window, Delete or # deletes (and the next message is shown), r/a/f reply,
// reply to all and forward, c composes, / goes to the search. Typing in a field, an open
// dialog or another area takes the keys for itself.
function onKey(e) {
  if (e.ctrlKey || e.metaKey || e.altKey || e.defaultPrevented) return;
  if (state.area !== 'mail' || !ui.list || !ui.list.isConnected || document.querySelector('dialog[open]')) return;
  const target = e.target;
  if (target && (target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName))) {
    if (e.key === 'Escape' && target === ui.search) target.blur();
    return;
  }
  const at = state.messages.findIndex((m) => m.id === state.selected);
  const current = at >= 0 ? state.messages[at] : null;
  const move = (by) => {
    const next = state.messages[Math.min(Math.max(at + by, 0), state.messages.length - 1)];
    if (next && next.id !== state.selected) {
      openMessage(next.id);
      ui.list.querySelector(`[data-message-id="${next.id}"]`)?.focus();
    }
  };
  const run = (action) => { const button = ui.detail.querySelector(`button[data-action="${action}"]`); if (button) button.click(); };
  switch (e.key) {
    case 'ArrowDown': case 'j': move(at < 0 ? 0 : 1); break;
    case 'ArrowUp': case 'k': move(at < 0 ? 0 : -1); break;
    case 'Enter':
      if (target && target.closest && target.closest('button, a')) return;
      if (target && target.dataset && target.dataset.messageId && target.dataset.messageId !== state.selected) openMessage(target.dataset.messageId);
      else if (current) run('open-reader');
      else return;
      break;
    case 'Delete': case '#': if (!current) return; deleteAndShowNext(current.id, at); break;
    case 'r': if (!current) return; run('reply'); break;
    case 'a': if (!current) return; run('reply-all'); break;
    case 'f': if (!current) return; run('forward'); break;
    case 'c': compose({}); break;
    case '/': ui.search.focus(); break;
    default: return;
  }
  e.preventDefault();
}

// The message after the deleted one (or before it, at the end) is shown next; it is chosen
// before the list is loaded again, which a refresh for the same change may do meanwhile.
async function deleteAndShowNext(id, at) {
  const next = state.messages[at + 1] || state.messages[at - 1] || null;
  try {
    await call('delete_message', { messageId: id });
  } catch (err) {
    ui.listStatus.append(errorLine(err));
    return;
  }
  state.selected = next ? next.id : null;
  clear(ui.detail);
  await loadMessages();
  if (next && state.selected === next.id) await openMessage(next.id);
}

document.addEventListener('keydown', onKey);

window.addEventListener('error', (e) => reportError('window', e.error || e.message));
window.addEventListener('unhandledrejection', (e) => reportError('promise', e.reason));
// Another tab shows this window already: this one says so plainly and takes over once that
// tab has gone.
async function showElsewhere() {
  await loadSettingsAndLanguage();
  document.documentElement.classList.remove('cv-booting');
  clear(document.getElementById('app'), h('main', { class: 'cv-locked', id: 'open-elsewhere' },
    h('div', { class: 'cv-card' }, h('h1', {}, t('elsewhere.title')), h('p', {}, t('elsewhere.text')))));
}

if (hasToken()) {
  const stream = claimStream();
  if (!(await stream.now)) {
    await showElsewhere();
    await stream.later();
  }
  listen(onMessage);
  trackActivity();
  rollCall();
}
start();
