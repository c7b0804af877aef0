// A reader window: one message (its id in the URL), with reply, quick reply and the flag
// and delete actions a reader may use.
import { call, listen } from './bridge.js';
import { h, t, clear, errorLine, loadSettingsAndLanguage } from './ui.js';
import { renderMessage } from './message_view.js';
import { trackActivity } from './activity.js';
import { announce } from './window_channel.js';

const id = new URLSearchParams(location.search).get('id') || '';
let settings = null;

async function show() {
  const app = document.getElementById('app');
  let detail;
  try {
    detail = await call('get_message_detail', { messageId: id });
  } catch (e) {
    clear(app, errorLine(e));
    return;
  }
  const s = detail.summary;
  document.title = (s.subject || t('noSubject')) + ' – corvane Desktop';
  const pane = h('article', { class: 'cv-detail', id: 'detail' });
  const quick = h('textarea', { name: 'quickReply', rows: 4 });
  const quickStatus = h('div');
  clear(app, pane, h('form', { class: 'cv-quick-reply', onsubmit: async (e) => {
    e.preventDefault();
    quickStatus.replaceChildren();
    try {
      await call('send_reader_quick_reply', { messageId: id, textBody: quick.value });
      quick.value = '';
      quickStatus.append(h('p', { class: 'cv-ok' }, t('sent')));
    } catch (err) {
      quickStatus.append(errorLine(err));
    }
  } }, h('label', {}, t('quickReply'), quick), h('button', { type: 'submit' }, t('send')), quickStatus));
  renderMessage(pane, detail, {
    blockRemoteImages: settings ? settings.blockRemoteImages !== false : true,
    actions: [
      { id: 'reply', label: t('reply'), run: () => call('open_compose_window', { accountId: s.accountId, replyToMessageId: id, mode: 'reply' }) },
      { id: 'mark-unread', label: t('markUnread'), run: () => call('set_message_flags', { messageId: id, isRead: false }) },
      { id: 'flag', label: s.isFlagged ? t('unflag') : t('flag'), run: async () => { await call('set_message_flags', { messageId: id, isFlagged: !s.isFlagged }); await show(); } },
      { id: 'delete', label: t('delete'), run: async () => { await call('delete_message', { messageId: id }); await call('plugin:window|close'); } },
      { id: 'main-window', label: t('mainWindow'), run: () => call('focus_main_window') },
    ],
  });
  if (!s.isRead) call('set_message_flags', { messageId: id, isRead: true }).catch(() => {});
}

async function start() {
  settings = await loadSettingsAndLanguage();
  document.documentElement.classList.remove('cv-booting');
  await show();
  announce({ type: 'hello' });
}

trackActivity();
listen((m) => {
  // Events were lost beyond what the program keeps: the message as it is now.
  if (m.shell === 'resync') show();
  if (m.shell === 'window-closed') {
    clear(document.getElementById('app'), h('p', { class: 'cv-muted' }, t('windowClosed')));
    window.close();
  }
});
start();
