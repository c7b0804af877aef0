// Local encryption of the store: its status, enabling it under a master password (with the
// password rule shown), locking, changing the password, disabling it, and the minutes of
// inactivity after which the program locks by itself.
import { call } from './bridge.js';
import { lockStore } from './window_channel.js';
import { h, t, clear, errorLine, formatSize } from './ui.js';
import { isMounted } from './area_mount.js';

let container = null;

// The rule of a new master password as the program checks it, told in the interface's
// language before anything is sent (the program tells it in German only).
function checkPasswordRule(password) {
  if ([...password].length < 12) throw new Error(t('enc.ruleLength'));
  const upper = /\p{Uppercase}/u.test(password);
  const lower = /\p{Lowercase}/u.test(password);
  const digit = /[0-9]/.test(password);
  const special = /[^\p{Alphabetic}\p{N}]/u.test(password);
  if (!upper || !lower || !digit || !special) throw new Error(t('enc.ruleClasses'));
}

function passwordInput(name, autocomplete) {
  return h('input', { type: 'password', name, autocomplete, required: true });
}

function field(label, input) {
  return h('label', { class: 'cv-field' }, h('span', {}, label), input);
}

// A form whose submit runs `action`; its errors (the program's own texts) and its success
// line appear below it.
// While the program works (re-encrypting a large store takes minutes), a running line says so.
function actionForm(id, title, fields, buttonLabel, action) {
  const status = h('div', { class: 'cv-form-status' });
  const form = h('form', { class: 'cv-form cv-card', id, onsubmit: async (e) => {
    e.preventDefault();
    status.replaceChildren();
    const button = form.querySelector('button[type="submit"]');
    button.disabled = true;
    const running = h('p', { class: 'cv-progress', role: 'status', 'data-running': '' }, t('enc.running'));
    status.append(running);
    try {
      const done = await action();
      running.remove();
      if (done) status.append(h('p', { class: 'cv-ok' }, done));
    } catch (err) {
      running.remove();
      status.append(errorLine(err));
    } finally {
      button.disabled = false;
    }
  } }, h('h3', {}, title), fields, h('div', { class: 'cv-actions' }, h('button', { type: 'submit', class: 'cv-primary' }, buttonLabel)), status);
  return form;
}

function statusTable(s) {
  const row = (label, value) => h('tr', {}, h('th', {}, label), h('td', {}, value));
  return h('table', { class: 'cv-facts', id: 'encryption-status' },
    row(t('enc.state'), h('span', { 'data-state': s.enabled ? (s.locked ? 'locked' : 'on') : 'off' },
      s.enabled ? (s.locked ? t('enc.stateLocked') : t('enc.stateOn')) : t('enc.stateOff'))),
    row(t('enc.algorithm'), s.algorithm),
    row(t('enc.kdf'), s.kdf),
    row(t('enc.autoLock'), s.autoLockMinutes > 0 ? t('enc.autoLockAfter', { minutes: s.autoLockMinutes }) : t('enc.autoLockOff')),
    row(t('enc.fileBytes'), formatSize(s.encryptedFileBytes)));
}

function enableForm() {
  const password = passwordInput('password', 'new-password');
  const confirm = passwordInput('confirm', 'new-password');
  return actionForm('encryption-enable', t('enc.enable'), [
    h('p', { class: 'cv-muted', id: 'password-policy' }, t('enc.policy')),
    field(t('enc.newPassword'), password), field(t('enc.confirmPassword'), confirm),
  ], t('enc.enable'), async () => {
    checkPasswordRule(password.value);
    if (password.value !== confirm.value) throw new Error(t('enc.mismatch'));
    await call('enable_local_encryption', { password: password.value });
    password.value = '';
    confirm.value = '';
    return t('enc.enabled');
  });
}

function changeForm() {
  const current = passwordInput('currentPassword', 'current-password');
  const next = passwordInput('newPassword', 'new-password');
  const confirm = passwordInput('confirm', 'new-password');
  return actionForm('encryption-change', t('enc.change'), [
    h('p', { class: 'cv-muted' }, t('enc.policy')),
    field(t('enc.currentPassword'), current), field(t('enc.newPassword'), next), field(t('enc.confirmPassword'), confirm),
  ], t('enc.change'), async () => {
    checkPasswordRule(next.value);
    if (next.value !== confirm.value) throw new Error(t('enc.mismatch'));
    await call('change_local_encryption_password', { currentPassword: current.value, newPassword: next.value });
    current.value = '';
    next.value = '';
    confirm.value = '';
    return t('enc.changed');
  });
}

function disableForm() {
  const current = passwordInput('currentPassword', 'current-password');
  return actionForm('encryption-disable', t('enc.disable'), [
    h('p', { class: 'cv-muted' }, t('enc.disableNote')), field(t('enc.currentPassword'), current),
  ], t('enc.disable'), async () => {
    await call('disable_local_encryption', { currentPassword: current.value });
    current.value = '';
    return t('enc.disabled');
  });
}

function autoLockForm(status) {
  const minutes = h('input', { type: 'number', name: 'autoLockMinutes', min: 0, value: String(status.autoLockMinutes ?? 15) });
  return actionForm('encryption-autolock', t('enc.autoLock'), [
    h('p', { class: 'cv-muted' }, t('enc.autoLockNote')), field(t('enc.minutes'), minutes),
  ], t('save'), async () => {
    const text = minutes.value.trim();
    if (!/^\d+$/.test(text)) throw new Error(t('settings.wholeNumber', { field: t('enc.minutes') }));
    const settings = await call('get_settings');
    await call('save_settings', { settings: { ...settings, autoLockMinutes: Number(text) } });
    await render(container);
    return null;
  });
}

export async function render(target) {
  container = target;
  let status;
  try {
    status = await call('get_encryption_status');
  } catch (e) {
    if (isMounted(target)) clear(target, h('h2', {}, t('nav.encryption')), errorLine(e));
    return;
  }
  // Left meanwhile: the area shown now is not this one.
  if (!isMounted(target)) return;
  const parts = [h('h2', {}, t('nav.encryption')), h('p', { class: 'cv-muted' }, t('enc.intro')), statusTable(status)];
  if (!status.enabled) {
    parts.push(enableForm());
  } else {
    const lockStatus = h('div', { class: 'cv-form-status' });
    parts.push(h('div', { class: 'cv-actions' },
      h('button', { type: 'button', id: 'encryption-lock', class: 'cv-primary', onclick: async () => {
        lockStatus.replaceChildren();
        try {
          await lockStore();
        } catch (e) {
          lockStatus.append(errorLine(e));
        }
      } }, t('lock'))), lockStatus, changeForm(), disableForm());
  }
  parts.push(autoLockForm(status));
  clear(target, h('div', { class: 'cv-page', id: 'encryption-page' }, parts));
}

// The page keeps no listeners, so leaving it needs nothing undone.
function unmount() {}

export default { id: 'encryption', label: () => t('nav.encryption'), mount: render, unmount, onEvent: () => {} };
