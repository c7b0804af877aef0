// The main window: accounts and their folders, the message list with paging, sorting,
// filters and search, the message detail, settings, the lock, and the windows and dialogs
// the program asks this page to show.
import { call, listen, answerDialog } from './bridge.js';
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
import { trackActivity } from './encryption.js';
import { folderBar, accountTools, demoButton, messageActions, showSnoozed, showOutbox } from './mail_tools.js';

const kPageSize = 50;
const state = {
  settings: null,
  encryption: null,
  accounts: [],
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
    h('strong', {}, t('appName')),
    h('button', { type: 'button', id: 'compose', class: 'cv-primary', onclick: () => compose({}) }, t('compose')),
    h('button', { type: 'button', id: 'sync-all', onclick: syncAll }, t('syncAll')),
    h('button', { type: 'button', id: 'outbox', onclick: () => showOutbox() }, t('mt.outbox')),
    h('button', { type: 'button', id: 'snoozed', onclick: () => showSnoozed({ open: openMessage }) }, t('mt.snoozed')),
    h('button', { type: 'button', id: 'settings', onclick: openSettings }, t('settings')),
    ui.lock, ui.status);
  ui.side = h('nav', { class: 'cv-side', id: 'accounts' });
  ui.search = h('input', { type: 'search', name: 'query', placeholder: t('searchPlaceholder') });
  ui.sortSelect = h('select', { name: 'sort', 'aria-label': t('sort'), onchange: (e) => { state.sort = e.target.value; state.offset = 0; loadMessages(); } },
    ['date_desc', 'date_asc', 'from_asc', 'from_desc', 'size_desc', 'size_asc'].map((k) =>
      h('option', { value: k }, t('sort.' + k))));
  ui.filterSelect = h('select', { name: 'filter', 'aria-label': t('filter'), onchange: (e) => { state.filter = e.target.value; state.offset = 0; loadMessages(); } },
    ['', 'unread', 'flagged', 'attachments'].map((k) => h('option', { value: k }, t('filter.' + (k || 'all')))));
  const searchForm = h('form', { class: 'cv-search', onsubmit: (e) => { e.preventDefault(); state.query = ui.search.value.trim(); state.offset = 0; loadMessages(); } },
    ui.search, h('button', { type: 'submit' }, t('search')));
  ui.list = h('ul', { class: 'cv-messages', id: 'messages' });
  ui.pager = h('div', { class: 'cv-pager' });
  ui.listStatus = h('div');
  ui.folderBar = h('div');
  ui.detail = h('article', { class: 'cv-detail', id: 'detail' }, h('p', { class: 'cv-muted' }, t('selectMessage')));
  ui.notices = h('div', { class: 'cv-notices', id: 'notices' });
  ui.mail = h('div', { class: 'cv-main' }, ui.side,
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
    await call('lock_local_encryption');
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

function renderSide() {
  const items = [
    h('button', {
      type: 'button', id: 'unified-inbox',
      class: 'cv-folder' + (state.folderId === null ? ' cv-selected' : ''),
      onclick: () => selectFolder(null),
    }, t('unifiedInbox')),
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

async function loadMessages() {
  ui.listStatus.replaceChildren();
  try {
    if (state.query) {
      state.messages = await call('search_messages', { query: state.query, limit: kPageSize });
    } else {
      const args = { unifiedInbox: state.folderId === null, sort: state.sort, limit: kPageSize, offset: state.offset };
      if (state.folderId) args.folderId = state.folderId;
      if (state.filter) args.filter = state.filter;
      state.messages = await call('list_messages', args);
    }
  } catch (e) {
    state.messages = [];
    ui.listStatus.append(errorLine(e));
  }
  renderList();
}

function renderList() {
  if (state.messages.length === 0) {
    clear(ui.list, h('li', { class: 'cv-muted' }, t('noMessages')));
  } else {
    clear(ui.list, state.messages.map((m) => h('li', {},
      h('button', {
        type: 'button',
        class: 'cv-msg' + (m.isRead ? '' : ' cv-unread') + (state.selected === m.id ? ' cv-selected' : ''),
        'data-message-id': m.id,
        onclick: () => openMessage(m.id),
        ondblclick: () => call('open_reader_window', { messageId: m.id, title: m.subject || undefined }).catch((e) => ui.listStatus.append(errorLine(e))),
      },
      h('span', { class: 'cv-msg-from' }, m.fromName || m.fromAddr),
      h('span', { class: 'cv-msg-date' }, formatDate(m.receivedAtUtc)),
      h('span', { class: 'cv-msg-subject' }, (m.isFlagged ? '★ ' : '') + (m.hasAttachments ? '📎 ' : '') + (m.subject || t('noSubject'))),
      h('span', { class: 'cv-msg-snippet' }, m.snippet || '')))));
  }
  const paging = !state.query;
  clear(ui.pager,
    h('button', { type: 'button', id: 'page-prev', disabled: !paging || state.offset === 0, onclick: () => { state.offset = Math.max(0, state.offset - kPageSize); loadMessages(); } }, t('previous')),
    state.messages.length ? h('span', {}, t('pageOf', { from: state.offset + 1, to: state.offset + state.messages.length })) : null,
    h('button', { type: 'button', id: 'page-next', disabled: !paging || state.messages.length < kPageSize, onclick: () => { state.offset += kPageSize; loadMessages(); } }, t('next')));
}

async function openMessage(id) {
  state.selected = id;
  renderList();
  clear(ui.detail, h('p', { class: 'cv-muted' }, t('loading')));
  let detail;
  try {
    detail = await call('get_message_detail', { messageId: id });
  } catch (e) {
    clear(ui.detail, errorLine(e));
    return;
  }
  const s = detail.summary;
  if (!s.isRead) {
    call('set_message_flags', { messageId: id, isRead: true }).catch(() => {});
    s.isRead = true;
    const row = state.messages.find((m) => m.id === id);
    if (row) row.isRead = true;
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
      { id: 'delete', label: t('delete'), run: async () => { await call('delete_message', { messageId: id }); state.selected = null; clear(ui.detail); await loadMessages(); } },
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

function openWindow(message) {
  const features = message.label.startsWith('compose-') ? 'popup,width=900,height=720' : 'popup,width=960,height=800';
  const opened = window.open(message.url, message.label, features);
  if (opened) return;
  // A browser that blocks the window without a click: offer the click.
  const notice = h('div', { class: 'cv-notice', 'data-window': message.label },
    t('newWindow'), ' ', message.title || message.label, ' ',
    h('button', { type: 'button', onclick: () => { window.open(message.url, message.label, features); notice.remove(); } }, t('openWindow')));
  ui.notices.append(notice);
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

function onMessage(m) {
  if (m.shell === 'window-opened') return openWindow(m);
  if ('dialog' in m) return askDialog(m);
  // Events were lost beyond what the program keeps: draw from fresh answers.
  if (m.shell === 'resync') return start();
  if (!m.event) return;
  switch (m.event) {
    case 'sync:progress': {
      const account = state.accounts.find((a) => a.id === m.payload?.accountId);
      setStatus(t('syncing', { account: account ? account.email : '', message: m.payload?.message || m.payload?.phase || '' }));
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
      if (!was || !now || was.enabled !== now.enabled || was.locked !== now.locked) start();
      else state.encryption = now;
      break;
    }
    case 'update:available':
      if (m.payload && m.payload.updateAvailable) showUpdateNotice(m.payload);
      break;
    default:
      break;
  }
  for (const a of areas) a.onEvent(m);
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

async function draw() {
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
  await loadAccounts();
  await loadMessages();
  for (const a of areas) if (a.init) await a.init(areaApp);
  // The page is ready once the open area has drawn itself too.
  await showArea(state.area);
  setStatus(t('ready'));
}

window.addEventListener('error', (e) => reportError('window', e.error || e.message));
window.addEventListener('unhandledrejection', (e) => reportError('promise', e.reason));
listen(onMessage);
trackActivity();
start();
