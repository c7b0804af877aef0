// PST/OST archives: open one through the program's file dialog, the open archives, each
// archive's folder tree, a folder's items with paging and search, an item's content with its
// attachments (saved through the program's save dialog), and the migration of a folder
// tree, the whole archive or selected items into an account, with live progress,
// cancelling and resuming.
import { call } from './bridge.js';
import { h, t, clear, errorLine, formatDate, formatSize, formatCount } from './ui.js';
import { isMounted } from './area_mount.js';

const kPageSize = 50;
const state = {
  archives: [],
  archiveId: null,
  folderNid: null,
  query: '',
  offset: 0,
  showHidden: false,
  total: 0,
  items: [],
  selected: new Set(),  // item NIDs ticked for migration
  itemNid: null,
  lastMigration: null,  // { cmd, args } of the last migration started here, for resuming
  running: false,
  progress: null,  // the last progress record of a migration started here, drawn again on a return
  summary: null,   // the line that ended it
};
const ui = {};

function archive() {
  return state.archives.find((a) => a.id === state.archiveId) || null;
}

function folder() {
  const a = archive();
  return a ? a.folders.find((f) => f.nid === state.folderNid) || null : null;
}

function note(where, error) {
  where.append(errorLine(error));
}

// ----- archives -----

async function loadArchives() {
  try {
    state.archives = await call('pst_list_archives');
  } catch (e) {
    state.archives = [];
    clear(ui.archives, errorLine(e));
    return;
  }
  if (!archive()) {
    state.archiveId = state.archives.length ? state.archives[0].id : null;
    state.folderNid = null;
  }
  renderArchives();
}

async function openArchive() {
  ui.status.replaceChildren();
  try {
    const info = await call('pst_pick_and_open');
    if (!info) return;  // dialog cancelled
    state.archiveId = info.id;
    state.folderNid = null;
    await loadArchives();
    // The first folder with content.
    const first = info.folders.find((f) => f.contentCount > 0);
    if (first) await selectFolder(first.nid);
  } catch (e) {
    note(ui.status, e);
  }
}

async function closeArchive(id) {
  ui.status.replaceChildren();
  try {
    await call('pst_close_archive', { archiveId: id });
  } catch (e) {
    note(ui.status, e);
  }
  if (state.archiveId === id) {
    state.archiveId = null;
    state.folderNid = null;
    state.items = [];
    clear(ui.items);
    clear(ui.item);
  }
  await loadArchives();
}

function renderArchives() {
  if (state.archives.length === 0) {
    clear(ui.archives, h('p', { class: 'cv-muted' }, t('pst.noArchives')));
    clear(ui.folders);
    renderMigration();
    return;
  }
  clear(ui.archives, h('ul', { class: 'cv-folders' }, state.archives.map((a) => h('li', {},
    h('div', { class: 'cv-account-head' },
      h('button', {
        type: 'button', class: 'cv-folder' + (a.id === state.archiveId ? ' cv-selected' : ''), 'data-archive-id': a.id,
        title: `${a.fileName} · ${formatSize(a.fileSizeBytes)}`,
        onclick: () => { state.archiveId = a.id; state.folderNid = null; renderArchives(); },
      }, h('span', { class: 'cv-folder-name' }, a.displayName || a.fileName), h('span', { class: 'cv-count' }, a.totalItems)),
      h('button', { type: 'button', class: 'cv-icon', title: t('pst.close'), 'aria-label': t('pst.close'), 'data-action': 'close-archive', onclick: () => closeArchive(a.id) }, '×'))))));
  renderFolders();
  renderMigration();
}

function renderFolders() {
  const a = archive();
  if (!a) {
    clear(ui.folders);
    return;
  }
  const byParent = new Map();
  const known = new Set(a.folders.map((f) => f.nid));
  for (const f of a.folders) {
    const key = known.has(f.parentNid) && f.parentNid !== f.nid ? f.parentNid : 0;
    if (!byParent.has(key)) byParent.set(key, []);
    byParent.get(key).push(f);
  }
  const branch = (list) => h('ul', { class: 'cv-folders' }, list.map((f) => h('li', {},
    h('button', {
      type: 'button', class: 'cv-folder' + (f.nid === state.folderNid ? ' cv-selected' : ''),
      'data-folder-nid': f.nid, 'data-item-kind': f.itemKind, title: f.path,
      onclick: () => selectFolder(f.nid),
    }, h('span', { class: 'cv-folder-name' }, f.name), f.contentCount > 0 ? h('span', { class: 'cv-count' }, f.contentCount) : null),
    byParent.has(f.nid) ? branch(byParent.get(f.nid)) : null)));
  clear(ui.folders, h('h3', {}, t('pst.folders')), branch(byParent.get(0) || []));
}

// ----- items -----

async function selectFolder(nid) {
  state.folderNid = nid;
  state.offset = 0;
  state.query = '';
  state.selected.clear();
  if (ui.search) ui.search.value = '';
  renderFolders();
  renderMigration();
  await loadItems();
}

async function loadItems() {
  ui.itemsStatus.replaceChildren();
  if (state.folderNid === null || !archive()) {
    state.items = [];
    state.total = 0;
    renderItems();
    return;
  }
  try {
    const page = await call('pst_list_items', {
      archiveId: state.archiveId, folderNid: state.folderNid, query: state.query || null,
      limit: kPageSize, offset: state.offset, showHidden: state.showHidden,
    });
    state.items = page.items;
    state.total = page.total;
  } catch (e) {
    state.items = [];
    state.total = 0;
    note(ui.itemsStatus, e);
  }
  renderItems();
}

function renderItems() {
  if (state.items.length === 0) {
    clear(ui.items, h('li', { class: 'cv-muted' }, state.folderNid === null ? t('pst.selectFolder') : t('pst.noItems')));
  } else {
    clear(ui.items, state.items.map((it) => h('li', { class: 'cv-pst-row' },
      h('input', {
        type: 'checkbox', 'aria-label': t('pst.pick'), 'data-pick-nid': it.nid, checked: state.selected.has(it.nid),
        onchange: (e) => { if (e.target.checked) state.selected.add(it.nid); else state.selected.delete(it.nid); renderMigration(); },
      }),
      h('button', {
        type: 'button', class: 'cv-msg' + (it.isRead ? '' : ' cv-unread') + (state.itemNid === it.nid ? ' cv-selected' : ''),
        'data-item-nid': it.nid, 'data-item-kind': it.itemKind, onclick: () => openItem(it.nid),
      },
      h('span', { class: 'cv-msg-from' }, it.subtitle || ''),
      h('span', { class: 'cv-msg-date' }, formatDate(it.dateUtc)),
      h('span', { class: 'cv-msg-subject' }, (it.migrated ? '✓ ' : '') + (it.isFlagged ? '★ ' : '') + (it.hasAttachments ? '📎 ' : '') + (it.title || t('noSubject'))),
      h('span', { class: 'cv-msg-snippet' }, it.snippet || '')))));
  }
  const to = state.offset + state.items.length;
  clear(ui.pager,
    h('button', { type: 'button', id: 'pst-prev', disabled: state.offset === 0, onclick: () => { state.offset = Math.max(0, state.offset - kPageSize); loadItems(); } }, t('previous')),
    state.items.length ? h('span', { id: 'pst-range' }, t('pst.range', { from: state.offset + 1, to, total: state.total })) : null,
    h('button', { type: 'button', id: 'pst-next', disabled: to >= state.total, onclick: () => { state.offset += kPageSize; loadItems(); } }, t('next')));
}

// ----- one item -----

function withInlineImages(html, urls) {
  // Inline pictures point at "cid:" parts of the item; the program hands them over as data
  // URLs keyed by the lower-cased content id.
  return html.replace(/(["'(])cid:([^"')\s>]+)/gi, (m, open, cid) => {
    const url = urls[decodeURIComponent(cid).toLowerCase()] || urls[cid.toLowerCase()];
    return url ? open + url : m;
  });
}

function htmlFrame(html) {
  const frame = h('iframe', {
    class: 'cv-body-html', sandbox: 'allow-popups allow-popups-to-escape-sandbox', referrerpolicy: 'no-referrer', title: t('body'),
  });
  frame.srcdoc = '<!doctype html><meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; img-src data:; font-src data:">` +
    '<base target="_blank">' + html;
  return frame;
}

function facts(rows) {
  const shown = rows.filter(([, v]) => v !== null && v !== undefined && v !== '' && !(Array.isArray(v) && v.length === 0));
  if (!shown.length) return null;
  return h('table', { class: 'cv-facts' }, shown.map(([k, v]) => h('tr', {}, h('th', {}, t(k)), h('td', {}, Array.isArray(v) ? v.join(', ') : String(v)))));
}

function kindFields(d) {
  if (d.contactFields) {
    const c = d.contactFields;
    return [
      /^data:image\/[a-z0-9.+-]+;base64,/i.test(c.photoDataUrl || '') ? h('img', { class: 'cv-pst-photo', src: c.photoDataUrl, alt: '' }) : null,
      facts([['displayName', c.displayName], ['pst.emails', c.emails], ['pst.phones', c.phones], ['pst.organization', c.organization],
        ['pst.department', c.department], ['pst.role', c.role], ['pst.addresses', c.addresses], ['pst.website', c.website],
        ['pst.birthday', c.birthday], ['pst.categories', c.categories]]),
      c.notes ? h('pre', { class: 'cv-body-text' }, c.notes) : null,
    ];
  }
  if (d.eventFields) {
    const e = d.eventFields;
    return [facts([['pst.start', formatDate(e.startUtc)], ['pst.end', formatDate(e.endUtc)], ['pst.allDay', e.allDay ? t('diag.yes') : ''],
      ['pst.location', e.location], ['pst.rrule', e.rrule], ['pst.attendees', e.attendees], ['pst.categories', e.categories]]),
    e.description ? h('pre', { class: 'cv-body-text' }, e.description) : null];
  }
  if (d.taskFields) {
    const k = d.taskFields;
    return [facts([['pst.due', k.dueDate], ['pst.priority', k.priority], ['pst.completed', k.completed ? t('diag.yes') : t('diag.no')], ['pst.categories', k.categories]]),
      k.notes ? h('pre', { class: 'cv-body-text' }, k.notes) : null];
  }
  if (d.noteFields) {
    const n = d.noteFields;
    return [facts([['pst.category', n.category], ['pst.updated', formatDate(n.updatedAtUtc)]]), h('pre', { class: 'cv-body-text' }, n.body)];
  }
  return null;
}

async function openItem(nid) {
  state.itemNid = nid;
  renderItems();
  clear(ui.item, h('p', { class: 'cv-muted' }, t('loading')));
  let d;
  try {
    d = await call('pst_get_item_detail', { archiveId: state.archiveId, itemNid: nid });
  } catch (e) {
    clear(ui.item, errorLine(e));
    return;
  }
  const status = h('div', { class: 'cv-detail-status' });
  const line = (label, value) => (value ? h('div', { class: 'cv-hdr' }, h('span', { class: 'cv-hdr-label' }, label + ':'), ' ', value) : null);
  let body = null;
  if (d.itemKind === 'mail') {
    body = d.htmlBody && d.htmlBody.trim()
      ? htmlFrame(withInlineImages(d.htmlBody, d.inlineDataUrls || {}))
      : h('pre', { class: 'cv-body-text' }, d.textBody || '');
  }
  const visible = (d.attachments || []).filter((a) => !a.isInline);
  clear(ui.item,
    h('h2', { class: 'cv-subject' }, d.title || t('noSubject')),
    h('div', { class: 'cv-headers' },
      line(t('from'), d.fromName && d.fromAddr ? `${d.fromName} <${d.fromAddr}>` : d.fromName || d.fromAddr),
      line(t('to'), d.toAddrs), line(t('cc'), d.ccAddrs), line(t('date'), formatDate(d.dateUtc)),
      line(t('pst.messageClass'), d.messageClass)),
    status, kindFields(d), body,
    visible.length ? h('section', { class: 'cv-attachments' }, h('h3', {}, t('attachments')),
      h('ul', {}, visible.map((a) => h('li', { 'data-attach-index': a.index },
        h('span', { class: 'cv-att-name' }, a.fileName || '?'), ' ',
        h('span', { class: 'cv-muted' }, formatSize(a.sizeBytes)), ' ',
        a.isEmbeddedMessage ? h('span', { class: 'cv-muted' }, t('pst.embedded')) : null, ' ',
        h('button', { type: 'button', onclick: async () => {
          status.replaceChildren();
          try {
            const path = await call('pst_pick_and_save_attachment', { archiveId: state.archiveId, itemNid: nid, attachIndex: a.index });
            if (path) status.append(h('p', { class: 'cv-ok' }, t('pst.savedTo', { path })));
          } catch (e) {
            status.append(errorLine(e));
          }
        } }, t('save')))))) : null);
}

// ----- migration -----

async function loadTargets() {
  try {
    ui.targetAccounts = await call('list_accounts');
  } catch (e) {
    ui.targetAccounts = [];
    note(ui.migrationStatus, e);
  }
}

async function loadTargetFolders() {
  const id = ui.account.value;
  clear(ui.targetFolder, h('option', { value: '' }, t('pst.defaultTarget')));
  if (!id) return;
  try {
    const folders = await call('list_folders', { accountId: id });
    for (const f of folders) ui.targetFolder.append(h('option', { value: f.id }, f.name));
  } catch (e) {
    note(ui.migrationStatus, e);
  }
}

function showProgress(p) {
  if (!p || (state.archiveId && p.archiveId && p.archiveId !== state.archiveId && !state.running)) return;
  if (state.running) state.progress = p;
  if (!ui.progress) return;
  const percent = p.totalItems > 0 ? Math.round((p.doneItems / p.totalItems) * 100) : (p.phase === 'done' ? 100 : 0);
  clear(ui.progress,
    h('progress', { max: 100, value: percent }),
    h('span', { 'data-phase': p.phase }, ' ', t('pst.phase.' + p.phase) === 'pst.phase.' + p.phase ? p.phase : t('pst.phase.' + p.phase),
      ' · ', p.currentFolder || '', ' · ', t('pst.doneOf', { done: formatCount(p.doneItems), total: formatCount(p.totalItems) })),
    h('div', { class: 'cv-muted', id: 'pst-counts' }, t('pst.counts', {
      emails: p.emails, contacts: p.contacts, events: p.events, tasks: p.tasks, notes: p.notes, skipped: p.skipped, errors: p.errors,
    })),
    p.lastError ? h('p', { class: 'cv-error' }, p.lastError) : null);
}

// How a migration ended, with the number of items it copied: "120 Elemente übertragen".
function summaryLine(p) {
  const copied = p ? ['emails', 'contacts', 'events', 'tasks', 'notes'].reduce((n, k) => n + (Number(p[k]) || 0), 0) : 0;
  const cancelled = p && p.phase === 'cancelled';
  const key = cancelled ? 'pst.cancelledCount' : 'pst.finishedCount';
  return h('p', { class: 'cv-ok', id: 'pst-summary', 'data-phase': p ? p.phase : '' },
    t(copied === 1 ? key + 'One' : key, { count: formatCount(copied) }));
}

async function migrate(cmd, args) {
  ui.migrationStatus.replaceChildren();
  state.progress = null;
  state.summary = null;
  state.lastMigration = { cmd, args };
  state.running = true;
  renderMigration();
  try {
    const result = await call(cmd, args);
    showProgress(result);
    state.summary = summaryLine(result);
    if (ui.migrationStatus) ui.migrationStatus.append(state.summary);
  } catch (e) {
    if (ui.migrationStatus) note(ui.migrationStatus, e);
  } finally {
    state.running = false;
    renderMigration();
    await loadItems();
  }
}

function migrationOptions() {
  return {
    includeSubfolders: ui.includeSubfolders.checked,
    skipAlreadyMigrated: ui.skipMigrated.checked,
    hideAfterTransfer: ui.hideAfter.checked,
  };
}

function renderMigration() {
  if (!ui.migration) return;
  const a = archive();
  const f = folder();
  const hasTarget = Boolean(ui.account && ui.account.value);
  const idle = !state.running;
  ui.migrateFolder.disabled = !(idle && a && f && hasTarget);
  ui.migrateArchive.disabled = !(idle && a && hasTarget);
  ui.migrateItems.disabled = !(idle && a && hasTarget && state.selected.size > 0);
  ui.migrateItems.textContent = t('pst.migrateItems', { count: state.selected.size });
  ui.cancel.hidden = idle;
  ui.resume.hidden = !(idle && state.lastMigration);
  ui.folderLabel.textContent = f ? t('pst.folderChosen', { path: f.path || f.name }) : t('pst.selectFolder');
}

function migrationPanel() {
  ui.account = h('select', { name: 'targetAccountId', onchange: () => { loadTargetFolders(); renderMigration(); } },
    h('option', { value: '' }, t('pst.chooseAccount')), (ui.targetAccounts || []).map((acc) => h('option', { value: acc.id }, acc.email)));
  ui.targetFolder = h('select', { name: 'targetFolderId' }, h('option', { value: '' }, t('pst.defaultTarget')));
  ui.includeSubfolders = h('input', { type: 'checkbox', name: 'includeSubfolders', checked: true });
  ui.skipMigrated = h('input', { type: 'checkbox', name: 'skipAlreadyMigrated', checked: true });
  ui.hideAfter = h('input', { type: 'checkbox', name: 'hideAfterTransfer' });
  ui.folderLabel = h('p', { class: 'cv-muted' });
  ui.migrateFolder = h('button', { type: 'button', id: 'pst-migrate-folder', class: 'cv-primary', onclick: () => migrate('pst_migrate_folder_tree', {
    archiveId: state.archiveId, rootFolderNid: state.folderNid, targetAccountId: ui.account.value,
    targetParentFolderId: ui.targetFolder.value || null, ...migrationOptions(),
  }) }, t('pst.migrateFolder'));
  ui.migrateArchive = h('button', { type: 'button', id: 'pst-migrate-archive', onclick: () => migrate('pst_migrate_folder_tree', {
    archiveId: state.archiveId, rootFolderNid: null, targetAccountId: ui.account.value,
    targetParentFolderId: ui.targetFolder.value || null, ...migrationOptions(),
  }) }, t('pst.migrateArchive'));
  ui.migrateItems = h('button', { type: 'button', id: 'pst-migrate-items', onclick: () => migrate('pst_migrate_items', {
    archiveId: state.archiveId, itemNids: [...state.selected], targetAccountId: ui.account.value,
    targetFolderId: ui.targetFolder.value || null, hideAfterTransfer: ui.hideAfter.checked,
  }) }, t('pst.migrateItems', { count: 0 }));
  ui.cancel = h('button', { type: 'button', id: 'pst-cancel', hidden: true, onclick: async () => {
    try {
      await call('pst_cancel_migration');
    } catch (e) {
      note(ui.migrationStatus, e);
    }
  } }, t('pst.cancel'));
  // Resuming runs the last migration again; items already copied are skipped.
  ui.resume = h('button', { type: 'button', id: 'pst-resume', hidden: true, onclick: () => {
    const last = state.lastMigration;
    if (!last) return;
    const args = last.cmd === 'pst_migrate_folder_tree' ? { ...last.args, skipAlreadyMigrated: true } : last.args;
    migrate(last.cmd, args);
  } }, t('pst.resume'));
  ui.progress = h('div', { class: 'cv-progress', id: 'pst-progress' });
  ui.migrationStatus = h('div', { class: 'cv-form-status', id: 'pst-migration-status' });
  const row = (label, input) => h('label', { class: 'cv-field' }, h('span', {}, label), input);
  ui.migration = h('section', { class: 'cv-card', id: 'pst-migration' }, h('h3', {}, t('pst.migration')),
    row(t('pst.targetAccount'), ui.account), row(t('pst.targetFolder'), ui.targetFolder),
    h('label', {}, ui.includeSubfolders, ' ', t('pst.includeSubfolders')),
    h('label', {}, ui.skipMigrated, ' ', t('pst.skipMigrated')),
    h('label', {}, ui.hideAfter, ' ', t('pst.hideAfter')),
    ui.folderLabel,
    h('div', { class: 'cv-actions' }, ui.migrateFolder, ui.migrateArchive, ui.migrateItems, ui.cancel, ui.resume),
    ui.progress, ui.migrationStatus);
  // Back on the page: the migration started here as it stands, or how it ended.
  if (state.progress) showProgress(state.progress);
  if (state.summary && !state.running) ui.migrationStatus.append(state.summary);
  return ui.migration;
}

// ----- the page -----

let onScreen = false;  // whether the page is on screen; a migration started here runs on when it is left

export async function render(target) {
  onScreen = true;
  ui.status = h('div', { class: 'cv-form-status', id: 'pst-status' });
  ui.archives = h('div', { id: 'pst-archives' });
  ui.folders = h('div', { id: 'pst-folders' });
  ui.search = h('input', { type: 'search', name: 'pstQuery', placeholder: t('pst.searchPlaceholder') });
  ui.items = h('ul', { class: 'cv-messages', id: 'pst-items' });
  ui.pager = h('div', { class: 'cv-pager' });
  ui.itemsStatus = h('div');
  ui.item = h('article', { class: 'cv-detail', id: 'pst-item' }, h('p', { class: 'cv-muted' }, t('pst.selectItem')));
  const hidden = h('input', { type: 'checkbox', name: 'showHidden', checked: state.showHidden, onchange: (e) => { state.showHidden = e.target.checked; state.offset = 0; loadItems(); } });
  const search = h('form', { class: 'cv-search', id: 'pst-search', onsubmit: (e) => { e.preventDefault(); state.query = ui.search.value.trim(); state.offset = 0; loadItems(); } },
    ui.search, h('button', { type: 'submit' }, t('search')));
  await loadTargets();
  // Left meanwhile: the page shown now is another mount's.
  if (!isMounted(target)) return;
  clear(target, h('div', { class: 'cv-pst', id: 'pst-page' },
    h('nav', { class: 'cv-side' },
      h('h2', {}, t('nav.pst')),
      h('button', { type: 'button', id: 'pst-open', class: 'cv-primary', onclick: openArchive }, t('pst.open')),
      ui.status, ui.archives, ui.folders),
    h('section', { class: 'cv-list' },
      h('div', { class: 'cv-toolbar' }, search, h('label', {}, hidden, ' ', t('pst.showHidden'))),
      ui.itemsStatus, ui.items, ui.pager, migrationPanel()),
    ui.item));
  await loadArchives();
  if (!isMounted(target)) return;
  if (state.folderNid !== null) await loadItems(); else renderItems();
}

export function onEvent(m) {
  if (m.event !== 'pst:migration-progress') return;
  // Away from the page, a migration started here is only followed, to be drawn on a return.
  if (onScreen) showProgress(m.payload);
  else if (state.running && m.payload) state.progress = m.payload;
}

// Events reach every area, shown or not; this page's handlers look only while it is shown.
function unmount() {
  onScreen = false;
}

export default { id: 'pst', label: () => t('nav.pst'), mount: render, unmount, onEvent };
