// The main window's areas beside the mail view: PST archives, keys, local encryption,
// diagnostics and updates. Each area is a module with render(container) and, optionally,
// onEvent(message) for the program's events while it is shown; the area that was open
// stays open when the page is drawn anew (after an unlock, a change of language, ...).
import { h, t, clear } from './ui.js';

const areas = new Map();  // name -> { label key, load: () => import() }
let current = null;       // name of the open area, null for mail
let module = null;        // the open area's module
let host = null;          // { main, area, buttons }

export function registerArea(name, labelKey, load) {
  areas.set(name, { labelKey, load });
}

registerArea('pst', 'nav.pst', () => import('./pst.js'));
registerArea('keys', 'nav.keys', () => import('./keys.js'));
registerArea('encryption', 'nav.encryption', () => import('./encryption.js'));
registerArea('diagnostics', 'nav.diagnostics', () => import('./diagnostics.js'));
registerArea('updates', 'nav.updates', () => import('./updates.js'));

// The navigation buttons of the header.
export function areaButtons() {
  const buttons = [h('button', { type: 'button', id: 'nav-mail', 'data-area': '', onclick: () => openArea(null) }, t('nav.mail'))];
  for (const [name, a] of areas) {
    buttons.push(h('button', { type: 'button', id: 'nav-' + name, 'data-area': name, onclick: () => openArea(name) }, t(a.labelKey)));
  }
  return buttons;
}

// Ties the areas to the page just drawn: `main` is the mail view, `area` the element areas
// draw into. Re-opens the area that was open before.
export function attachAreas(main, area, buttons) {
  host = { main, area, buttons };
  return openArea(current);
}

export async function openArea(name) {
  if (!host) return;
  current = name && areas.has(name) ? name : null;
  for (const b of host.buttons) b.classList.toggle('cv-selected', (b.dataset.area || null) === current);
  host.main.hidden = current !== null;
  host.area.hidden = current === null;
  module = null;
  if (current === null) {
    clear(host.area);
    return;
  }
  const wanted = current;
  const loaded = await areas.get(wanted).load();
  if (current !== wanted) return;
  module = loaded;
  clear(host.area, h('p', { class: 'cv-muted' }, t('loading')));
  await loaded.render(host.area);
}

export function currentArea() {
  return current;
}

// Hands one message of the page's stream to the open area.
export function areaEvent(message) {
  if (module && typeof module.onEvent === 'function') {
    try {
      module.onEvent(message);
    } catch (e) {
      console.warn('area event failed', e);
    }
  }
}
