// The compose window's attachments: files chosen in the program's open dialog, files or an
// image from the clipboard, and files taken from a cloud file space. Each is a
// ComposeAttachment (fileName, contentType, contentBase64) as the program hands it over, and
// each can be removed again before sending.
import { call } from './bridge.js';
import { h, t, clear, errorLine, formatSize } from './ui.js';
import { isServerAccount } from './forms.js';
import { pickCloudAttachments } from './cloud.js';

export function composeAttachments() {
  const list = [];
  let accounts = [];
  const shown = h('ul', { class: 'cv-attachment-list', id: 'compose-attachments' });
  const status = h('div', { class: 'cv-form-status' });
  const size = (a) => Math.floor((String(a.contentBase64 || '').replace(/=+$/, '').length * 3) / 4);
  const render = () => clear(shown, list.map((a, i) => h('li', { 'data-file-name': a.fileName },
    h('span', {}, a.fileName), ' ', h('span', { class: 'cv-muted' }, formatSize(size(a))), ' ',
    h('button', { type: 'button', class: 'cv-icon', 'aria-label': t('compose.removeAttachment'), title: t('compose.removeAttachment'), onclick: () => { list.splice(i, 1); render(); } }, '×'))));
  const add = async (cmd) => {
    status.replaceChildren();
    try {
      const got = await call(cmd);
      const items = Array.isArray(got) ? got : got ? [got] : [];
      if (items.length === 0 && cmd !== 'pick_compose_attachments') status.append(h('p', { class: 'cv-muted' }, t('att.clipboardEmpty')));
      list.push(...items);
      render();
    } catch (e) {
      status.append(errorLine(e));
    }
  };
  const fromCloud = async () => {
    status.replaceChildren();
    list.push(...((await pickCloudAttachments(accounts)) || []));
    render();
  };
  const cloud = h('span');
  const element = h('fieldset', { class: 'cv-compose-attach' }, h('legend', {}, t('attachments')),
    h('div', { class: 'cv-actions' },
      h('button', { type: 'button', id: 'attach-files', onclick: () => add('pick_compose_attachments') }, t('att.pick')),
      h('button', { type: 'button', id: 'paste-files', onclick: () => add('read_clipboard_files') }, t('att.pasteFiles')),
      h('button', { type: 'button', id: 'paste-image', onclick: () => add('read_clipboard_image') }, t('att.pasteImage')),
      cloud),
    shown, status);
  return {
    element,
    attachments: () => list.map((a) => ({ fileName: a.fileName, contentType: a.contentType, contentBase64: a.contentBase64 })),
    // The cloud button is there once the accounts are known and one of them has a file space.
    setAccounts: (all) => {
      accounts = all || [];
      clear(cloud, accounts.some(isServerAccount) ? h('button', { type: 'button', id: 'attach-cloud', onclick: fromCloud }, t('compose.attachCloud')) : null);
    },
  };
}
