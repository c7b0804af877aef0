// The areas of the main window share one place on the page. Each mount gets a container of
// its own there, and leaving the area (or drawing the page anew) takes that container out
// of the page: an answer that arrives after the user went on draws into nothing, never over
// the area shown now. An area asks `isMounted` before it draws an answer, so that such a
// late answer does nothing at all.
import { h, clear } from './ui.js';

// Mounts `area` into a fresh container inside `place`; resolves once the area has drawn
// itself (rejects as its mount does).
export function mountArea(place, area, app) {
  const host = h('div', { class: 'cv-area-host', 'data-area': area.id });
  clear(place, host);
  try {
    return Promise.resolve(area.mount(host, app));
  } catch (e) {
    return Promise.reject(e);
  }
}

// Whether the container a mount was given is still the one on the page.
export function isMounted(host) {
  return Boolean(host && host.isConnected);
}
