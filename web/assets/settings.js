// The settings dialog over get_settings/save_settings: every field of the settings record,
// and the wallpaper.
import { call } from './bridge.js';
import { h, t, modal, errorLine, kAccents, readUiPrefs, enterSubmits } from './ui.js';
import { wallpaperControls } from './wallpaper.js';

export function showSettings(current, onSaved) {
  const s = { ...(current || {}) };
  const prefs = readUiPrefs(s);
  const problem = h('div', { class: 'cv-form-status' });
  const check = (name) => h('input', { type: 'checkbox', name, checked: s[name] === true });
  const accents = kAccents.includes(s.accent) || !s.accent ? kAccents : [...kAccents, s.accent];
  const f = {
    language: h('select', { name: 'language' }, [['de', 'Deutsch'], ['en', 'English']].map(([v, l]) =>
      h('option', { value: v, selected: String(s.language || '').trim().toLowerCase() === v }, l))),
    theme: h('select', { name: 'theme' }, ['light', 'dark'].map((v) => h('option', { value: v, selected: s.theme === v }, t('theme.' + v)))),
    accent: h('select', { name: 'accent' }, accents.map((v) => h('option', { value: v, selected: (s.accent || 'corvane') === v }, t('accent.' + v) === 'accent.' + v ? v : t('accent.' + v)))),
    density: h('select', { name: 'density' }, ['comfortable', 'compact'].map((v) => h('option', { value: v, selected: (prefs.density || 'comfortable') === v }, t('density.' + v)))),
    blockRemoteImages: check('blockRemoteImages'),
    syncIntervalSecs: h('input', { type: 'number', name: 'syncIntervalSecs', min: 15, max: 900, value: String(s.syncIntervalSecs ?? 20) }),
    desktopNotifications: check('desktopNotifications'),
    minimizeToTray: check('minimizeToTray'),
    offlineMode: check('offlineMode'),
    autoLockMinutes: h('input', { type: 'number', name: 'autoLockMinutes', min: 0, value: String(s.autoLockMinutes ?? 15) }),
    autoCheckUpdates: check('autoCheckUpdates'),
  };
  const row = (key) => h('label', { class: 'cv-field' }, h('span', {}, t(key)), f[key]);
  const wholeNumber = (input, key) => {
    const text = input.value.trim();
    if (!/^\d+$/.test(text)) throw new Error(t('settings.wholeNumber', { field: t(key) }));
    return Number(text);
  };
  const save = async () => {
    problem.replaceChildren();
    let next;
    try {
      const uiPrefs = { ...prefs, density: f.density.value };
      next = {
        ...s,
        language: f.language.value,
        theme: f.theme.value,
        accent: f.accent.value,
        blockRemoteImages: f.blockRemoteImages.checked,
        syncIntervalSecs: wholeNumber(f.syncIntervalSecs, 'syncIntervalSecs'),
        desktopNotifications: f.desktopNotifications.checked,
        minimizeToTray: f.minimizeToTray.checked,
        offlineMode: f.offlineMode.checked,
        autoLockMinutes: wholeNumber(f.autoLockMinutes, 'autoLockMinutes'),
        autoCheckUpdates: f.autoCheckUpdates.checked,
        uiPrefsJson: JSON.stringify(uiPrefs),
      };
    } catch (e) {
      problem.append(errorLine(e));
      return false;
    }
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
  return modal(t('settings'), enterSubmits(h('form', { class: 'cv-form', id: 'settings-form', onsubmit: (e) => e.preventDefault() },
    Object.keys(f).map(row), wallpaperControls(), problem)), [
    { label: t('cancel') },
    { label: t('save'), primary: true, action: 'save', onclick: save },
  ]);
}
