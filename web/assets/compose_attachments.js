// The compose window's attachments: files chosen in the program's open dialog, files or an
// image from the clipboard. Each is a ComposeAttachment (fileName, contentType,
// contentBase64) as the program hands it over.
import { call } from './bridge.js';
import { h, t, clear, errorLine, formatSize } from './ui.js';

export function composeAttachments() {
  const list = [];
  const shown = h('ul', { class: 'cv-compose-attachments', id: 'compose-attachments' });
  const status = h('div', { class: 'cv-form-status' });
  const size = (a) => Math.floor((String(a.contentBase64 || '').replace(/=+$/, '').length * 3) / 4);
  const render = () => clear(shown, list.map((a, i) => h('li', { 'data-file-name': a.fileName },
    a.fileName, ' ', h('span', { class: 'cv-muted' }, formatSize(size(a))), ' ',
    h('button', { type: 'button', class: 'cv-icon', 'aria-label': t('delete'), onclick: () => { list.splice(i, 1); render(); } }, '×'))));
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
  const element = h('fieldset', { class: 'cv-compose-attach' }, h('legend', {}, t('attachments')),
    h('div', { class: 'cv-actions' },
      h('button', { type: 'button', id: 'attach-files', onclick: () => add('pick_compose_attachments') }, t('att.pick')),
      h('button', { type: 'button', id: 'paste-files', onclick: () => add('read_clipboard_files') }, t('att.pasteFiles')),
      h('button', { type: 'button', id: 'paste-image', onclick: () => add('read_clipboard_image') }, t('att.pasteImage'))),
    shown, status);
  return { element, attachments: () => list.map((a) => ({ fileName: a.fileName, contentType: a.contentType, contentBase64: a.contentBase64 })) };
}
