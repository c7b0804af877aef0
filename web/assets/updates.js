// Updates: the version in use and the newest one of the signed feed, a check on request,
// and the download with its verification and installation, with the progress the program
// reports while it works.
import { call } from './bridge.js';
import { h, t, clear, errorLine, formatDate, formatSize, currentLanguage } from './ui.js';
import { isMounted } from './area_mount.js';

let container = null;
let progress = null;  // the progress element while shown

function infoTable(info) {
  const row = (label, value) => h('tr', {}, h('th', {}, label), h('td', {}, value));
  const notes = currentLanguage() === 'de' ? info.notesDe : info.notesEn;
  return [
    h('table', { class: 'cv-facts', id: 'update-info', 'data-available': info.updateAvailable ? 'yes' : 'no' },
      row(t('upd.current'), info.currentVersion),
      row(t('upd.latest'), info.latestVersion),
      row(t('upd.published'), formatDate(info.pubDate)),
      row(t('upd.size'), formatSize(info.sizeBytes)),
      row(t('upd.signature'), info.signatureVerified ? t('upd.verified') : t('upd.notVerified')),
      row(t('upd.checked'), formatDate(info.checkedAtUtc))),
    h('p', { class: info.updateAvailable ? 'cv-notice' : 'cv-muted', id: 'update-verdict' },
      info.updateAvailable ? t('upd.available', { version: info.latestVersion }) : t('upd.upToDate')),
    notes ? h('pre', { class: 'cv-report', id: 'update-notes' }, notes) : null,
  ];
}

function showProgress(p) {
  if (!progress) return;
  const percent = Math.max(0, Math.min(100, Number(p.percent) || 0));
  clear(progress,
    h('progress', { max: 100, value: percent }),
    h('span', { 'data-phase': p.phase }, ` ${t('upd.phase.' + p.phase) === 'upd.phase.' + p.phase ? p.phase : t('upd.phase.' + p.phase)} ${percent}%`),
    p.totalBytes ? h('span', { class: 'cv-muted' }, ` ${formatSize(p.downloadedBytes)} / ${formatSize(p.totalBytes)}`) : null,
    p.message ? h('div', { class: 'cv-muted' }, p.message) : null);
}

export async function render(target) {
  container = target;
  const body = h('div', { id: 'update-body' });
  const status = h('div', { class: 'cv-form-status', id: 'update-status' });
  progress = h('div', { class: 'cv-progress', id: 'update-progress' });
  const install = h('button', { type: 'button', id: 'update-install', class: 'cv-primary', hidden: true, onclick: async () => {
    status.replaceChildren();
    install.disabled = true;
    try {
      const r = await call('download_and_install_update');
      status.append(h('p', { class: 'cv-ok' }, r.message || t('upd.installed')));
    } catch (e) {
      status.append(errorLine(e));
    } finally {
      install.disabled = false;
    }
  } }, t('upd.install'));
  const show = (info) => {
    if (!info) {
      clear(body, h('p', { class: 'cv-muted' }, t('upd.notChecked')));
      install.hidden = true;
      return;
    }
    clear(body, infoTable(info));
    install.hidden = !info.updateAvailable;
  };
  const check = h('button', { type: 'button', id: 'update-check', onclick: async () => {
    status.replaceChildren();
    check.disabled = true;
    try {
      show(await call('check_for_update'));
    } catch (e) {
      status.append(errorLine(e));
    } finally {
      check.disabled = false;
    }
  } }, t('upd.check'));
  clear(target, h('div', { class: 'cv-page', id: 'updates-page' },
    h('h2', {}, t('nav.updates')), body, h('div', { class: 'cv-actions' }, check, install), progress, status));
  try {
    const info = await call('get_cached_update_info');
    if (isMounted(body)) show(info);
  } catch (e) {
    status.append(errorLine(e));
  }
}

export function onEvent(m) {
  if (!container) return;
  if (m.event === 'update:progress' && m.payload) showProgress(m.payload);
  if (m.event === 'update:available' && m.payload) render(container);
}

// Events reach every area, shown or not; this page's handlers look only while it is shown.
function unmount() {
  container = null;
  progress = null;
}

export default { id: 'updates', label: () => t('nav.updates'), mount: render, unmount, onEvent };
