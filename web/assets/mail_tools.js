// The mail view's further tools: folder management (new, rename, move, delete, mark all
// read, empty), synchronising one account, importing EML/MBOX files, moving, labelling,
// snoozing and exporting a message, the snoozed messages, the outbox, and the demo account.
import { call } from './bridge.js';
import { h, t, modal, errorLine, formatDate, formatCount } from './ui.js';

function field(label, input) {
  return h('label', { class: 'cv-field' }, h('span', {}, label), input);
}

// A dialog with a form; `action` returns true to close it, or throws with the program's
// text, which the dialog shows.
function formDialog(title, id, fields, okLabel, action) {
  const problem = h('div', { class: 'cv-form-status' });
  // Enter in a field does what the dialog's main button does.
  const submit = (e) => {
    e.preventDefault();
    e.target.closest('dialog')?.querySelector('footer button[data-action="confirm"]')?.click();
  };
  return modal(title, h('form', { class: 'cv-form', id, onsubmit: submit }, fields, problem), [
    { label: t('cancel') },
    { label: okLabel, primary: true, action: 'confirm', onclick: async () => {
      problem.replaceChildren();
      try {
        await action();
        return true;
      } catch (e) {
        problem.append(errorLine(e));
        return false;
      }
    } },
  ]);
}

async function confirmDialog(title, text, okLabel) {
  let confirmed = false;
  await modal(title, h('p', {}, text), [
    { label: t('cancel') },
    { label: okLabel, primary: true, action: 'confirm', onclick: () => { confirmed = true; } },
  ]);
  return confirmed;
}

function folderOptions(folders, skipId, noneLabel) {
  return [
    noneLabel ? h('option', { value: '' }, noneLabel) : null,
    ...folders.filter((f) => f.id !== skipId).map((f) => h('option', { value: f.id }, f.name)),
  ];
}

// ----- folders and accounts -----

// The bar above the message list for the chosen folder of `account` (whose folders are
// `folders`); `report(error)` shows a failure, `refresh()` redraws.
export function folderBar(folder, folders, { report, refresh }) {
  const run = async (fn) => {
    try {
      await fn();
      await refresh();
    } catch (e) {
      report(e);
    }
  };
  // The inbox, drafts, sent, archive, junk and trash are the account's own: they are not
  // renamed, moved or deleted.
  const own = Boolean(folder.specialUse) && folder.specialUse !== 'custom';
  const buttons = [
    h('button', { type: 'button', id: 'folder-mark-read', onclick: () => run(() => call('mark_folder_all_read', { folderId: folder.id })) }, t('mt.markAllRead')),
    h('button', { type: 'button', id: 'folder-new', onclick: () => newFolder(folder.accountId, folder.id, refresh) }, t('mt.newSubfolder')),
  ];
  if (!own) buttons.push(
    h('button', { type: 'button', id: 'folder-rename', onclick: () => {
      const name = h('input', { name: 'newName', value: folder.name, required: true });
      formDialog(t('mt.renameFolder'), 'folder-rename-form', field(t('mt.folderName'), name), t('save'), async () => {
        await call('rename_folder', { folderId: folder.id, newName: name.value.trim() });
        await refresh();
      });
    } }, t('mt.rename')),
    h('button', { type: 'button', id: 'folder-move', onclick: () => {
      const parent = h('select', { name: 'newParentFolderId' }, folderOptions(folders, folder.id, t('mt.topLevel')));
      formDialog(t('mt.moveFolder'), 'folder-move-form', field(t('mt.parentFolder'), parent), t('mt.move'), async () => {
        await call('move_folder_parent', { folderId: folder.id, newParentFolderId: parent.value || null });
        await refresh();
      });
    } }, t('mt.move')));
  if (['trash', 'junk'].includes(folder.specialUse)) {
    buttons.push(h('button', { type: 'button', id: 'folder-empty', onclick: async () => {
      if (await confirmDialog(t('mt.emptyFolder'), t('mt.confirmEmpty', { name: folder.name }), t('mt.empty'))) {
        await run(() => call('empty_folder', { folderId: folder.id }));
      }
    } }, t('mt.empty')));
  }
  if (!own) buttons.push(h('button', { type: 'button', id: 'folder-delete', onclick: async () => {
    if (await confirmDialog(t('mt.deleteFolder'), t('mt.confirmDeleteFolder', { name: folder.name }), t('mt.deleteFolder'))) {
      await run(() => call('delete_folder', { folderId: folder.id }));
    }
  } }, t('mt.deleteFolder')));
  return h('div', { class: 'cv-actions cv-folder-bar', id: 'folder-bar' }, buttons);
}

function newFolder(accountId, parentFolderId, refresh) {
  const name = h('input', { name: 'name', required: true });
  return formDialog(t('mt.newFolder'), 'folder-new-form', field(t('mt.folderName'), name), t('add'), async () => {
    await call('create_folder', { accountId, name: name.value.trim(), parentFolderId: parentFolderId || null });
    await refresh();
  });
}

// Which receiving servers' sender checks (Authentication-Results) the account trusts. The
// program knows the usual ones; a provider whose servers name another domain is set here.
async function accountSettings(accountId, report) {
  let current;
  try {
    current = await call('get_account_authserv_id', { accountId });
  } catch (e) {
    report(e);
    return;
  }
  const input = h('input', { name: 'authservId', value: current.authservId || '', placeholder: (current.trusted || []).join(', ') });
  const trusted = h('p', { class: 'cv-muted', id: 'authserv-trusted' }, t('mt.authservTrusted', { ids: (current.trusted || []).join(', ') || '–' }));
  return formDialog(t('mt.accountSettings'), 'account-settings-form',
    [field(t('mt.authservId'), input), h('p', { class: 'cv-muted' }, t('mt.authservHint')), trusted], t('save'), async () => {
      await call('set_account_authserv_id', { accountId, authservId: input.value });
    });
}

// The tools of one account in the side bar.
export function accountTools(account, { report, refresh }) {
  return h('div', { class: 'cv-actions cv-account-tools' },
    h('button', { type: 'button', 'data-action': 'sync-account', title: t('mt.syncAccount'), onclick: async () => {
      try {
        await call('sync_account', { accountId: account.id });
      } catch (e) {
        report(e);
      }
    } }, t('mt.sync')),
    h('button', { type: 'button', 'data-action': 'new-folder', onclick: () => newFolder(account.id, null, refresh) }, t('mt.newFolder')),
    h('button', { type: 'button', 'data-action': 'account-settings', onclick: () => accountSettings(account.id, report) }, t('mt.accountSettings')),
    h('button', { type: 'button', 'data-action': 'import-mail', title: t('mt.importTitle'), onclick: async () => {
      // A running line while the program picks and reads the file, and a summary after it.
      const notices = document.getElementById('notices');
      const running = h('div', { class: 'cv-notice', role: 'status', 'data-import': 'running' }, t('mt.importRunning'));
      if (notices) notices.append(running);
      try {
        const r = await call('pick_and_import_eml_or_mbox', { accountId: account.id });
        running.remove();
        if (r !== null && r !== undefined) {
          if (notices) {
            // Messages over the size limit are skipped whole; the answer then carries the
            // program's own summary of both counts.
            const summary = typeof r === 'object'
              ? r.text
              : (Number(r) === 1 ? t('mt.importedOne') : t('mt.imported', { count: formatCount(Number(r)) }));
            const done = h('div', { class: 'cv-notice', role: 'status', 'data-import': 'done' },
              summary, ' ',
              h('button', { type: 'button', onclick: () => done.remove() }, t('close')));
            notices.append(done);
          }
          await refresh();
        }
      } catch (e) {
        running.remove();
        report(e);
      }
    } }, t('mt.import')));
}

export function demoButton({ report, refresh }) {
  return h('button', { type: 'button', id: 'seed-demo', onclick: async () => {
    try {
      await call('seed_demo');
      await refresh();
    } catch (e) {
      report(e);
    }
  } }, t('mt.demo'));
}

// ----- one message -----

// Further actions of the message view for `detail`; `folders` are its account's folders.
export function messageActions(detail, folders, { refresh, reopen }) {
  const s = detail.summary;
  const id = s.id;
  return [
    { id: 'archive', label: t('mt.archive'), run: async () => { await call('move_message_special', { messageId: id, specialUse: 'archive' }); await refresh(); } },
    { id: 'junk', label: t('mt.junk'), run: async () => { await call('move_message_special', { messageId: id, specialUse: 'junk' }); await refresh(); } },
    { id: 'move', label: t('mt.moveTo'), run: () => {
      const target = h('select', { name: 'targetFolderId' }, folderOptions(folders, s.folderId, null));
      return formDialog(t('mt.moveMessage'), 'message-move-form', field(t('mt.folder'), target), t('mt.move'), async () => {
        await call('move_message_to_folder', { messageId: id, targetFolderId: target.value });
        await refresh();
      });
    } },
    { id: 'labels', label: t('mt.labels'), run: () => {
      const labels = h('input', { name: 'labels', value: (s.labels || []).join(', ') });
      return formDialog(t('mt.labels'), 'message-labels-form', [h('p', { class: 'cv-muted' }, t('mt.labelsNote')), field(t('mt.labels'), labels)], t('save'), async () => {
        const list = labels.value.split(',').map((l) => l.trim()).filter(Boolean);
        await call('set_message_labels', { messageId: id, labels: [...new Set(list)] });
        await reopen();
      });
    } },
    { id: 'snooze', label: t('mt.snooze'), run: () => {
      const tomorrow = new Date(Date.now() + 24 * 3600 * 1000);
      tomorrow.setHours(8, 0, 0, 0);
      const local = new Date(tomorrow.getTime() - tomorrow.getTimezoneOffset() * 60000).toISOString().slice(0, 16);
      const until = h('input', { type: 'datetime-local', name: 'untilUtc', value: local, required: true });
      return formDialog(t('mt.snooze'), 'message-snooze-form', field(t('mt.until'), until), t('mt.snooze'), async () => {
        const when = new Date(until.value);
        if (Number.isNaN(when.getTime())) throw new Error(t('mt.badTime'));
        await call('snooze_message', { messageId: id, untilUtc: when.toISOString().replace(/\.\d{3}Z$/, 'Z') });
        await refresh();
      });
    } },
    { id: 'export-eml', label: t('mt.exportEml'), run: () => call('pick_and_export_eml', { messageId: id, suggestedName: (s.subject || 'message').replace(/[\\/:*?"<>|]+/g, '_').slice(0, 80) + '.eml' }) },
  ];
}

// ----- lists of their own -----

export async function showSnoozed({ open }) {
  const body = h('div', { id: 'snoozed-list' });
  const load = async () => {
    body.replaceChildren();
    try {
      const entries = await call('list_snoozed_messages');
      if (entries.length === 0) {
        body.append(h('p', { class: 'cv-muted' }, t('mt.noSnoozed')));
        return;
      }
      body.append(h('ul', {}, entries.map((e) => h('li', { 'data-message-id': e.messageId },
        t('mt.snoozedUntil', { when: formatDate(e.untilUtc) }), ' ',
        h('button', { type: 'button', onclick: () => open(e.messageId) }, t('open')), ' ',
        h('button', { type: 'button', 'data-action': 'unsnooze', onclick: async () => {
          try {
            await call('unsnooze_message', { messageId: e.messageId });
            await load();
          } catch (err) {
            body.append(errorLine(err));
          }
        } }, t('mt.unsnooze'))))));
    } catch (e) {
      body.append(errorLine(e));
    }
  };
  await load();
  return modal(t('mt.snoozed'), body, [{ label: t('close'), primary: true }]);
}

export async function showOutbox() {
  const body = h('div', { id: 'outbox-list' });
  const status = h('div', { class: 'cv-form-status' });
  const load = async () => {
    body.replaceChildren();
    try {
      const items = await call('list_outbox');
      if (items.length === 0) {
        body.append(h('p', { class: 'cv-muted' }, t('mt.outboxEmpty')));
        return;
      }
      body.append(h('ul', {}, items.map((i) => h('li', { 'data-outbox-id': i.id },
        h('strong', {}, i.subject || t('noSubject')), ' → ', [i.toAddrs, i.ccAddrs, i.bccAddrs].filter(Boolean).join(', '), ' ',
        h('span', { class: 'cv-muted' }, formatDate(i.createdAtUtc), ' · ', t('mt.status.' + i.status) === 'mt.status.' + i.status ? i.status : t('mt.status.' + i.status),
          i.attempts ? ' · ' + t('mt.attempts', { count: i.attempts }) : ''),
        i.lastError ? h('p', { class: 'cv-error' }, i.lastError) : null,
        h('button', { type: 'button', 'data-action': 'delete-outbox', onclick: async () => {
          try {
            await call('delete_outbox_item', { id: i.id });
            await load();
          } catch (e) {
            status.append(errorLine(e));
          }
        } }, t('delete'))))));
    } catch (e) {
      body.append(errorLine(e));
    }
  };
  await load();
  return modal(t('mt.outbox'), [body, status], [
    { label: t('mt.sendNow'), action: 'flush', onclick: async () => {
      status.replaceChildren();
      try {
        await call('flush_outbox_now');
        await load();
      } catch (e) {
        status.append(errorLine(e));
      }
      return false;
    } },
    { label: t('close'), primary: true },
  ]);
}
