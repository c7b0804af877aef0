// Team chat of the server accounts: the channel list with unread counts (from the local
// cache at once, then fresh from the server), the newest messages of a channel, and meeting
// links in them. The navigation shows the unread total of all accounts.
import { call } from './bridge.js';
import { h, t, clear, formatDate } from './ui.js';
import { accountSelect, isServerAccount, statusLine, meetingLinks, meetingUrl, meetingButton } from './forms.js';

const state = { accountId: '', channels: [], channelId: null, messages: [], app: null, root: null };
const ui = {};

function channelName(c) {
  return String(c.name || c.displayName || c.title || c.id);
}

function unread(c) {
  return Number.isInteger(c.unreadCount) && c.unreadCount > 0 ? c.unreadCount : 0;
}

// The list of an answer: the value itself when it is an array, else its member `key`.
function listOf(answer, key) {
  if (Array.isArray(answer)) return answer;
  if (answer && Array.isArray(answer[key])) return answer[key];
  return null;
}

async function refreshTotal() {
  if (!state.app) return;
  try {
    state.app.setCount('chat', await call('cv_chat_total_unread'));
  } catch {
    state.app.setCount('chat', 0);
  }
}

function renderChannels() {
  if (!state.root) return;
  if (!state.accountId) {
    clear(ui.channels, h('li', { class: 'cv-muted' }, t('chat.noServerAccount')));
    return;
  }
  if (state.channels.length === 0) {
    clear(ui.channels, h('li', { class: 'cv-muted' }, t('chat.noChannels')));
    return;
  }
  clear(ui.channels, state.channels.map((c) => h('li', {},
    h('button', {
      type: 'button', class: 'cv-folder cv-channel' + (state.channelId === c.id ? ' cv-selected' : ''),
      'data-channel-id': c.id, onclick: () => openChannel(c.id),
    },
    h('span', { class: 'cv-folder-name' }, (c.type === 'direct' ? '@ ' : '# ') + channelName(c)),
    unread(c) ? h('span', { class: 'cv-count', 'data-unread': unread(c) }, String(unread(c))) : null))));
}

function messageText(m) {
  const v = m.text ?? m.body ?? m.content ?? m.message ?? '';
  return typeof v === 'string' ? v : '';
}

function authorOf(m) {
  const a = m.author ?? m.sender ?? m.from;
  if (a && typeof a === 'object') return String(a.name || a.displayName || a.email || '');
  return String(m.authorName || m.senderName || a || '');
}

function renderMessages() {
  if (!state.root) return;
  if (!state.channelId) {
    clear(ui.messages, h('p', { class: 'cv-muted' }, t('chat.selectChannel')));
    return;
  }
  const channel = state.channels.find((c) => c.id === state.channelId);
  const title = channel ? channelName(channel) : state.channelId;
  clear(ui.messages, h('h3', {}, title),
    state.messages.length === 0 ? h('p', { class: 'cv-muted' }, t('chat.noMessages')) : null,
    h('ol', { class: 'cv-chat-messages', id: 'chat-messages' }, state.messages.map((m) => {
      const text = messageText(m);
      const links = [...new Set([meetingUrl(m.meetingUrl), ...meetingLinks(text)].filter(Boolean))];
      return h('li', { class: 'cv-chat-message', 'data-message-id': m.id },
        h('div', { class: 'cv-chat-meta' }, h('strong', {}, authorOf(m)), ' ', h('span', { class: 'cv-muted' }, formatDate(m.createdAtUtc))),
        h('div', { class: 'cv-chat-text' }, text),
        links.map((u) => meetingButton(u, title, ui.status)));
    })));
}

async function loadCachedChannels() {
  if (!state.accountId) {
    state.channels = [];
    return;
  }
  try {
    state.channels = await call('cv_chat_list_cached_channels', { accountId: state.accountId });
  } catch (e) {
    state.channels = [];
    ui.status.error(e);
  }
}

// Fetches the account's channels from the server into the cache, then shows the cache.
async function refreshChannels() {
  if (!state.accountId) return;
  ui.status.clear();
  try {
    const answer = await call('cv_api_request', { accountId: state.accountId, method: 'GET', path: '/api/mail/chat/channels', body: null });
    const channels = listOf(answer, 'channels');
    if (channels) await call('cv_chat_cache_channels', { accountId: state.accountId, channels });
  } catch (e) {
    ui.status.error(e);
  }
  await loadCachedChannels();
  renderChannels();
  await refreshTotal();
}

async function openChannel(id) {
  state.channelId = id;
  renderChannels();
  const accountId = state.accountId;
  try {
    state.messages = await call('cv_chat_list_cached_messages', { accountId, channelId: id });
  } catch (e) {
    state.messages = [];
    ui.status.error(e);
  }
  renderMessages();
  try {
    const path = '/api/mail/chat/channels/' + encodeURIComponent(id) + '/messages';
    const fresh = listOf(await call('cv_api_request', { accountId, method: 'GET', path, body: null }), 'messages');
    if (!fresh) return;
    await call('cv_chat_cache_messages', { accountId, channelId: id, messages: fresh });
    if (state.channelId !== id || state.accountId !== accountId) return;
    state.messages = await call('cv_chat_list_cached_messages', { accountId, channelId: id });
    renderMessages();
  } catch (e) {
    // Offline or refused: the cached messages stay on screen with the reason.
    ui.status.error(e);
  }
}

async function chooseAccount(id) {
  state.accountId = id;
  state.channelId = null;
  state.messages = [];
  await loadCachedChannels();
  renderChannels();
  renderMessages();
}

async function mount(root, app) {
  state.app = app;
  state.root = root;
  const accounts = app.accounts().filter(isServerAccount);
  if (!accounts.some((a) => a.id === state.accountId)) state.accountId = accounts[0]?.id || '';
  ui.status = statusLine('chat-status');
  ui.account = accountSelect(accounts, { selected: state.accountId });
  ui.account.addEventListener('change', () => chooseAccount(ui.account.value).then(refreshChannels));
  ui.channels = h('ul', { class: 'cv-folders cv-channels', id: 'chat-channels' });
  ui.messages = h('div', { class: 'cv-chat-pane', id: 'chat-pane' });
  clear(root, h('section', { class: 'cv-area-page', id: 'chat' },
    h('div', { class: 'cv-toolbar' },
      h('h2', { class: 'cv-area-title' }, t('chat.title')),
      accounts.length > 1 ? ui.account : null,
      h('button', { type: 'button', id: 'chat-refresh', disabled: !state.accountId, onclick: refreshChannels }, t('chat.refresh'))),
    ui.status.el,
    h('div', { class: 'cv-split' }, h('nav', { class: 'cv-chat-side' }, ui.channels), ui.messages)));
  await chooseAccount(state.accountId);
  if (state.accountId) await refreshChannels();
}

function unmount() {
  state.root = null;
}

async function onEvent(m) {
  if (m.event !== 'chat:updated' && m.event !== 'accounts:changed') return;
  await refreshTotal();
  if (state.root) {
    await loadCachedChannels();
    renderChannels();
  }
}

export default { id: 'chat', label: () => t('chat.title'), mount, unmount, onEvent, init: (app) => { state.app = app; return refreshTotal(); } };
