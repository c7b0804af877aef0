// The custom wallpaper behind the main window: read with get_custom_wallpaper (a data URL,
// or null), chosen with pick_custom_wallpaper (the program's open dialog) and removed with
// clear_custom_wallpaper.
import { call } from './bridge.js';
import { h, t, errorLine } from './ui.js';

function show(url) {
  const root = document.documentElement;
  // Only the program's own data URLs: nothing else may reach the style.
  if (typeof url === 'string' && /^data:image\/[a-z0-9.+-]+;base64,[A-Za-z0-9+/=]+$/i.test(url)) {
    root.style.setProperty('--cv-wallpaper', `url("${url}")`);
    root.classList.add('cv-has-wallpaper');
  } else {
    root.style.removeProperty('--cv-wallpaper');
    root.classList.remove('cv-has-wallpaper');
  }
}

export async function applyWallpaper() {
  try {
    show(await call('get_custom_wallpaper'));
  } catch {
    show(null);
  }
}

// The wallpaper part of the settings dialog.
export function wallpaperControls() {
  const status = h('div', { class: 'cv-form-status', id: 'wallpaper-status' });
  const run = async (cmd) => {
    status.replaceChildren();
    try {
      const url = await call(cmd);
      if (cmd === 'pick_custom_wallpaper' && url === null) return;  // dialog cancelled
      show(cmd === 'clear_custom_wallpaper' ? null : url);
      status.append(h('p', { class: 'cv-ok' }, cmd === 'clear_custom_wallpaper' ? t('wall.removed') : t('wall.set')));
    } catch (e) {
      status.append(errorLine(e));
    }
  };
  return h('div', { class: 'cv-field' }, h('span', {}, t('wall.title')),
    h('div', {},
      h('div', { class: 'cv-actions' },
        h('button', { type: 'button', id: 'wallpaper-pick', onclick: () => run('pick_custom_wallpaper') }, t('wall.pick')),
        h('button', { type: 'button', id: 'wallpaper-clear', onclick: () => run('clear_custom_wallpaper') }, t('wall.clear'))),
      status));
}
