// The settings dialog over get_settings/save_settings.
import { call } from './bridge.js';
import { h, t, modal, errorLine } from './ui.js';

export function showSettings(current, onSaved) {
  const s = { ...(current || {}) };
  const problem = h('div', { class: 'cv-form-status' });
  const check = (name) => h('input', { type: 'checkbox', name, checked: s[name] === true });
  const f = {
    language: h('select', { name: 'language' }, [['de', 'Deutsch'], ['en', 'English']].map(([v, l]) =>
      h('option', { value: v, selected: String(s.language || '').trim().toLowerCase() === v }, l))),
    theme: h('select', { name: 'theme' }, ['light', 'dark'].map((v) => h('option', { value: v, selected: s.theme === v }, t('theme.' + v)))),
    blockRemoteImages: check('blockRemoteImages'),
    syncIntervalSecs: h('input', { type: 'number', name: 'syncIntervalSecs', min: 15, max: 900, value: String(s.syncIntervalSecs ?? 20) }),
    desktopNotifications: check('desktopNotifications'),
    minimizeToTray: check('minimizeToTray'),
    offlineMode: check('offlineMode'),
    autoLockMinutes: h('input', { type: 'number', name: 'autoLockMinutes', min: 0, value: String(s.autoLockMinutes ?? 15) }),
    autoCheckUpdates: check('autoCheckUpdates'),
  };
  const row = (key) => h('label', { class: 'cv-field' }, h('span', {}, t(key)), f[key]);
  const save = async () => {
    problem.replaceChildren();
    const next = {
      ...s,
      language: f.language.value,
      theme: f.theme.value,
      blockRemoteImages: f.blockRemoteImages.checked,
      syncIntervalSecs: Number(f.syncIntervalSecs.value),
      desktopNotifications: f.desktopNotifications.checked,
      minimizeToTray: f.minimizeToTray.checked,
      offlineMode: f.offlineMode.checked,
      autoLockMinutes: Number(f.autoLockMinutes.value),
      autoCheckUpdates: f.autoCheckUpdates.checked,
    };
    try {
      await call('save_settings', { settings: next });
      const saved = await call('get_settings');
      await onSaved(saved);
      return true;
    } catch (e) {
      problem.append(errorLine(e));
      return false;
    }
  };
  return modal(t('settings'), h('form', { class: 'cv-form', id: 'settings-form', onsubmit: (e) => e.preventDefault() },
    Object.keys(f).map(row), problem), [
    { label: t('cancel') },
    { label: t('save'), primary: true, action: 'save', onclick: save },
  ]);
}
