// The attachments of a compose window: files picked on this computer and files taken from
// a cloud file space, each removable again before sending.
import { call } from './bridge.js';
import { h, t, clear, formatSize, errorLine } from './ui.js';
import { isServerAccount } from './forms.js';
import { pickCloudAttachments } from './cloud.js';

export function attachmentBox(accounts) {
  const items = [];
  const list = h('ul', { class: 'cv-attachment-list', id: 'compose-attachments' });
  const problem = h('div', { class: 'cv-form-status' });
  const render = () => clear(list, items.map((a, i) => h('li', { 'data-file-name': a.fileName },
    h('span', {}, a.fileName), ' ', h('span', { class: 'cv-muted' }, formatSize(Math.floor(a.contentBase64.length * 3 / 4))), ' ',
    h('button', { type: 'button', class: 'cv-icon', 'aria-label': t('compose.removeAttachment'), title: t('compose.removeAttachment'), onclick: () => { items.splice(i, 1); render(); } }, '×'))));
  const add = (more) => {
    for (const a of more || []) items.push(a);
    render();
  };
  const fromComputer = async () => {
    problem.replaceChildren();
    try {
      add(await call('pick_compose_attachments'));
    } catch (e) {
      problem.append(errorLine(e));
    }
  };
  const fromCloud = async () => {
    problem.replaceChildren();
    add(await pickCloudAttachments(accounts));
  };
  const element = h('div', { class: 'cv-field cv-compose-attachments' },
    h('span', {}, t('attachments')),
    h('div', {}, list,
      h('div', { class: 'cv-actions' },
        h('button', { type: 'button', id: 'attach-files', onclick: fromComputer }, t('compose.attachFiles')),
        accounts.some(isServerAccount) ? h('button', { type: 'button', id: 'attach-cloud', onclick: fromCloud }, t('compose.attachCloud')) : null),
      problem));
  return { element, list: () => items.map((a) => ({ fileName: a.fileName, contentType: a.contentType, contentBase64: a.contentBase64 })) };
}
