// Tasks: every account's to-dos, open ones first; ticking one off, the task dialog
// (create, change, delete).
import { call } from './bridge.js';
import { h, t, clear, modal, errorLine, currentLanguage, enterSubmits } from './ui.js';
import { field, accountSelect, accountName, confirmed, statusLine } from './forms.js';

const kPriorities = ['low', 'normal', 'high'];
const state = { tasks: [], app: null, root: null };
const ui = {};

function dueText(task) {
  if (!task.dueDate) return '';
  const d = new Date(task.dueDate.slice(0, 10) + 'T12:00:00Z');
  if (Number.isNaN(d.getTime())) return task.dueDate;
  return new Intl.DateTimeFormat(currentLanguage() === 'de' ? 'de-DE' : 'en-GB', { dateStyle: 'medium', timeZone: 'UTC' }).format(d);
}

function overdue(task) {
  if (task.completed || !task.dueDate) return false;
  const now = new Date();
  const today = `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, '0')}-${String(now.getDate()).padStart(2, '0')}`;
  return task.dueDate.slice(0, 10) < today;
}

async function save(task) {
  await call('save_task', { task });
}

async function toggle(task, box) {
  ui.status.clear();
  box.disabled = true;
  try {
    await save({ ...task, completed: box.checked });
  } catch (e) {
    box.checked = !box.checked;
    ui.status.error(e);
  }
  box.disabled = false;
  await load();
}

function render() {
  if (!state.root) return;
  if (state.tasks.length === 0) {
    clear(ui.list, h('li', { class: 'cv-muted' }, t('tasks.none')));
    return;
  }
  const accounts = state.app.accounts();
  clear(ui.list, state.tasks.map((task) => {
    const box = h('input', { type: 'checkbox', class: 'cv-task-done', checked: !!task.completed, 'aria-label': t('tasks.completed') });
    box.addEventListener('change', () => toggle(task, box));
    return h('li', { class: 'cv-task' + (task.completed ? ' cv-task-completed' : '') + (overdue(task) ? ' cv-overdue' : ''), 'data-task-id': task.id },
      box,
      h('button', { type: 'button', class: 'cv-task-title', onclick: () => editTask(task) }, task.title || t('tasks.untitled')),
      h('span', { class: 'cv-task-due cv-muted' }, dueText(task)),
      h('span', { class: 'cv-task-priority cv-priority-' + (kPriorities.includes(task.priority) ? task.priority : 'normal') }, t('tasks.priority.' + (kPriorities.includes(task.priority) ? task.priority : 'normal'))),
      h('span', { class: 'cv-muted' }, accountName(accounts, task.accountId)));
  }));
}

async function load() {
  try {
    state.tasks = await call('list_tasks');
  } catch (e) {
    state.tasks = [];
    ui.status.error(e);
  }
  render();
}

function editTask(task) {
  const isNew = !task.id;
  const accounts = state.app.accounts();
  const problem = h('div', { class: 'cv-form-status' });
  const f = {
    accountId: accountSelect(isNew ? accounts.filter((a) => a.enabled !== false) : accounts, { selected: task.accountId }),
    title: h('input', { name: 'title', value: task.title || '', required: true }),
    notes: h('textarea', { name: 'notes', rows: 4, value: task.notes || '' }),
    dueDate: h('input', { name: 'dueDate', type: 'date', value: /^\d{4}-\d{2}-\d{2}$/.test(task.dueDate || '') ? task.dueDate : '' }),
    priority: h('select', { name: 'priority' }, kPriorities.map((p) => h('option', { value: p, selected: (kPriorities.includes(task.priority) ? task.priority : 'normal') === p }, t('tasks.priority.' + p)))),
    completed: h('input', { type: 'checkbox', name: 'completed', checked: !!task.completed }),
  };
  // A due time the server wrote stays as it is unless the user picks another date.
  if (task.dueDate && !f.dueDate.value) {
    f.dueDate.type = 'text';
    f.dueDate.value = task.dueDate;
  }
  if (!isNew) f.accountId.disabled = true;
  const submit = async () => {
    problem.replaceChildren();
    const title = f.title.value.trim();
    if (!title) {
      problem.append(errorLine(t('tasks.titleRequired')));
      return false;
    }
    if (!f.accountId.value) {
      problem.append(errorLine(t('groupware.noAccount')));
      return false;
    }
    const next = {
      ...task,
      accountId: isNew ? f.accountId.value : task.accountId,
      title,
      notes: f.notes.value,
      dueDate: f.dueDate.value.trim() || null,
      priority: f.priority.value,
      completed: f.completed.checked,
    };
    try {
      await save(next);
    } catch (e) {
      problem.append(errorLine(e));
      return false;
    }
    ui.status.ok(t('saved'));
    await load();
    return true;
  };
  const remove = async () => {
    problem.replaceChildren();
    if (!(await confirmed(t('tasks.delete'), t('tasks.confirmDelete', { title: task.title || t('tasks.untitled') })))) return false;
    try {
      await call('delete_task', { id: task.id });
    } catch (e) {
      problem.append(errorLine(e));
      return false;
    }
    ui.status.ok(t('tasks.deleted'));
    await load();
    return true;
  };
  const buttons = [{ label: t('cancel') }];
  if (!isNew) buttons.push({ label: t('delete'), action: 'delete', onclick: remove });
  buttons.push({ label: t('save'), primary: true, action: 'save', onclick: submit });
  return modal(isNew ? t('tasks.new') : t('tasks.edit'),
    enterSubmits(h('form', { class: 'cv-form', id: 'task-form', onsubmit: (e) => e.preventDefault() },
      field(t('account'), f.accountId), field(t('tasks.taskTitle'), f.title), field(t('tasks.notes'), f.notes),
      field(t('tasks.due'), f.dueDate), field(t('tasks.priorityLabel'), f.priority), field(t('tasks.completed'), f.completed),
      problem)), buttons);
}

function mount(root, app) {
  state.app = app;
  state.root = root;
  ui.status = statusLine('tasks-status');
  ui.list = h('ul', { class: 'cv-tasks', id: 'tasks-list' });
  clear(root, h('section', { class: 'cv-area-page', id: 'tasks' },
    h('div', { class: 'cv-toolbar' },
      h('h2', { class: 'cv-area-title' }, t('tasks.title')),
      h('button', { type: 'button', id: 'tasks-new', class: 'cv-primary', onclick: () => {
        const first = app.accounts().find((a) => a.enabled !== false);
        if (!first) return ui.status.error(t('groupware.noAccount'));
        return editTask({ id: '', accountId: first.id, remoteHref: null, title: '', notes: '', dueDate: null, priority: 'normal', completed: false, createdAtUtc: '' });
      } }, t('tasks.new'))),
    ui.status.el, ui.list));
  return load();
}

function unmount() {
  state.root = null;
}

function onEvent(m) {
  if (state.root && (m.event === 'mail:updated' || m.event === 'accounts:changed')) load();
}

export default { id: 'tasks', label: () => t('tasks.title'), mount, unmount, onEvent };
