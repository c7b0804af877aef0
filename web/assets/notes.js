// Notes: every account's notes, newest change first, with a search; the selected note is
// edited beside the list (title, category, text) and saved or deleted there.
import { call } from './bridge.js';
import { h, t, clear, errorLine, formatDate } from './ui.js';
import { field, accountSelect, accountName, confirmed, statusLine } from './forms.js';

const state = { query: '', notes: [], selected: null, app: null, root: null };
const ui = {};

function render() {
  if (!state.root) return;
  if (state.notes.length === 0) {
    clear(ui.list, h('li', { class: 'cv-muted' }, state.query ? t('notes.noMatch') : t('notes.none')));
  } else {
    clear(ui.list, state.notes.map((n) => h('li', {},
      h('button', {
        type: 'button', class: 'cv-note' + (state.selected && state.selected.id === n.id ? ' cv-selected' : ''),
        'data-note-id': n.id, onclick: () => select(n),
      },
      h('span', { class: 'cv-note-title' }, n.title || t('notes.untitled')),
      h('span', { class: 'cv-muted' }, [n.category, formatDate(n.updatedAtUtc)].filter(Boolean).join(' · '))))));
  }
}

async function load() {
  try {
    state.notes = await call('list_notes', state.query ? { query: state.query } : {});
  } catch (e) {
    state.notes = [];
    ui.status.error(e);
  }
  if (state.selected && state.selected.id) {
    const again = state.notes.find((n) => n.id === state.selected.id);
    if (again) state.selected = again;
  }
  render();
}

function select(note) {
  state.selected = note;
  render();
  const isNew = !note.id;
  const accounts = state.app.accounts();
  const problem = h('div', { class: 'cv-form-status' });
  const f = {
    accountId: accountSelect(isNew ? accounts.filter((a) => a.enabled !== false) : accounts, { selected: note.accountId }),
    title: h('input', { name: 'title', value: note.title || '' }),
    category: h('input', { name: 'category', value: note.category || '' }),
    body: h('textarea', { name: 'body', rows: 16, value: note.body || '' }),
  };
  if (!isNew) f.accountId.disabled = true;
  const save = async () => {
    problem.replaceChildren();
    if (!f.accountId.value) return problem.append(errorLine(t('groupware.noAccount')));
    if (!f.title.value.trim() && !f.body.value.trim()) return problem.append(errorLine(t('notes.empty')));
    try {
      const saved = await call('save_note', {
        note: { ...note, accountId: isNew ? f.accountId.value : note.accountId, title: f.title.value.trim(), category: f.category.value.trim(), body: f.body.value },
      });
      state.selected = saved;
      problem.append(h('p', { class: 'cv-ok' }, t('saved')));
    } catch (e) {
      problem.append(errorLine(e));
      return null;
    }
    await load();
    return null;
  };
  const remove = async () => {
    if (!(await confirmed(t('notes.delete'), t('notes.confirmDelete', { title: note.title || t('notes.untitled') })))) return;
    try {
      await call('delete_note', { id: note.id });
    } catch (e) {
      problem.append(errorLine(e));
      return;
    }
    state.selected = null;
    clear(ui.editor, h('p', { class: 'cv-muted' }, t('notes.select')));
    ui.status.ok(t('notes.deleted'));
    await load();
  };
  clear(ui.editor, h('form', { class: 'cv-form', id: 'note-form', onsubmit: (e) => { e.preventDefault(); save(); } },
    field(t('account'), f.accountId),
    !isNew ? h('p', { class: 'cv-muted' }, accountName(accounts, note.accountId)) : null,
    field(t('notes.noteTitle'), f.title), field(t('notes.category'), f.category), f.body,
    h('div', { class: 'cv-actions' },
      h('button', { type: 'submit', class: 'cv-primary', id: 'note-save' }, t('save')),
      !isNew ? h('button', { type: 'button', id: 'note-delete', onclick: remove }, t('delete')) : null),
    problem));
  (isNew ? f.title : f.body).focus();
}

function mount(root, app) {
  state.app = app;
  state.root = root;
  state.selected = null;
  ui.status = statusLine('notes-status');
  ui.search = h('input', { type: 'search', name: 'query', placeholder: t('notes.search'), value: state.query });
  ui.list = h('ul', { class: 'cv-notes', id: 'notes-list' });
  ui.editor = h('div', { class: 'cv-note-editor', id: 'note-editor' }, h('p', { class: 'cv-muted' }, t('notes.select')));
  clear(root, h('section', { class: 'cv-area-page', id: 'notes' },
    h('div', { class: 'cv-toolbar' },
      h('form', { class: 'cv-search', id: 'notes-search', onsubmit: (e) => { e.preventDefault(); state.query = ui.search.value.trim(); load(); } },
        ui.search, h('button', { type: 'submit' }, t('search'))),
      h('button', { type: 'button', id: 'notes-new', class: 'cv-primary', onclick: () => {
        const first = app.accounts().find((a) => a.enabled !== false);
        if (!first) return ui.status.error(t('groupware.noAccount'));
        return select({ id: '', accountId: first.id, remoteHref: null, title: '', body: '', category: '', updatedAtUtc: '' });
      } }, t('notes.new'))),
    ui.status.el,
    h('div', { class: 'cv-split' }, ui.list, ui.editor)));
  return load();
}

function unmount() {
  state.root = null;
}

function onEvent(m) {
  if (state.root && (m.event === 'mail:updated' || m.event === 'accounts:changed')) load();
}

export default { id: 'notes', label: () => t('notes.title'), mount, unmount, onEvent };
