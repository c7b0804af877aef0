// A compose window: new message, reply, reply all or forward (from the window's URL), sent
// or queued through send_or_queue_email; the window closes itself once the message is out.
//
// What the user typed is never lost: a few seconds after the typing stops (and every half
// minute while it goes on) it is saved as a draft, each save replacing the one before; the
// main window's lock first asks this window to save; closing or leaving the page with
// unsaved text asks the user first.
import { call, listen } from './bridge.js';
import { trackActivity } from './activity.js';
import { announce, onWindowMessage } from './window_channel.js';
import { h, t, clear, errorLine, loadSettingsAndLanguage, formatDate } from './ui.js';
import { suggestRecipients } from './compose_recipients.js';
import { composeSecurity } from './compose_security.js';
import { composeAttachments } from './compose_attachments.js';

const params = new URLSearchParams(location.search);
const kSaveAfterTypingMs = 3000;
const kSaveWhileTypingMs = 30000;

function splitAddresses(text) {
  return text.split(/[,;\n]/).map((a) => a.trim()).filter(Boolean);
}

function quoted(detail) {
  const s = detail.summary;
  const lines = (detail.textBody || '').split('\n').map((l) => '> ' + l);
  return `\n\n${formatDate(s.receivedAtUtc)}, ${s.fromName || s.fromAddr}:\n${lines.join('\n')}`;
}

// The bare address of one list entry ("Name <a@b>" or "a@b"), lower-case.
function bareAddress(entry) {
  const m = /<([^>]*)>/.exec(entry);
  return (m ? m[1] : entry).trim().toLowerCase();
}

// The user's own addresses: every account's address, and its login name where that is
// an address too (the name an account's mail may also arrive under).
function ownAddresses(accounts) {
  const own = new Set();
  for (const a of accounts) {
    for (const v of [a.email, a.username]) {
      if (v && v.includes('@')) own.add(bareAddress(v));
    }
  }
  return own;
}

async function prefill(form, accounts) {
  const replyTo = params.get('replyTo');
  const mode = params.get('mode') || (replyTo ? 'reply' : 'new');
  if (params.get('to')) form.to.value = params.get('to');
  if (params.get('subject')) form.subject.value = params.get('subject');
  if (!replyTo) return null;
  const detail = await call('get_message_detail', { messageId: replyTo });
  const s = detail.summary;
  const subject = s.subject || '';
  if (mode === 'forward') {
    form.subject.value = /^(fwd?|wg):/i.test(subject) ? subject : 'Fwd: ' + subject;
  } else {
    form.subject.value = /^(re|aw|antw):/i.test(subject) ? subject : 'Re: ' + subject;
    form.to.value = detail.replyTo || s.fromAddr;
    if (mode === 'replyAll') {
      // Everyone else who had the message, but not the user (nor the one answered twice).
      const skip = ownAddresses(accounts);
      for (const entry of splitAddresses(form.to.value)) skip.add(bareAddress(entry));
      const seen = new Set();
      form.cc.value = splitAddresses([s.toAddrs, detail.ccAddrs].filter(Boolean).join(', '))
        .filter((entry) => {
          const address = bareAddress(entry);
          if (!address || skip.has(address) || seen.has(address)) return false;
          seen.add(address);
          return true;
        })
        .join(', ');
    }
  }
  form.body.value = quoted(detail);
  return mode === 'forward' ? null : (s.messageIdHeader || null);
}

async function start() {
  await loadSettingsAndLanguage();
  document.documentElement.classList.remove('cv-booting');
  document.title = t('compose') + ' – corvane Desktop';
  const from = h('select', { name: 'accountId' });
  const form = {
    to: h('input', { name: 'to', autocomplete: 'email' }),
    cc: h('input', { name: 'cc' }),
    bcc: h('input', { name: 'bcc' }),
    subject: h('input', { name: 'subject' }),
    body: h('textarea', { name: 'body', rows: 18 }),
  };
  const status = h('div', { class: 'cv-form-status', id: 'compose-status' });
  let accounts = [];
  const files = composeAttachments();
  const security = composeSecurity(() => accounts.find((a) => a.id === from.value)?.email || '', [form.to, form.cc, form.bcc]);
  from.addEventListener('change', security.refresh);
  let inReplyTo = null;
  // The draft this window saved last (its message id): each save replaces it.
  let draftId = null;
  // Whether the fields hold text not yet saved, and the save running now.
  let dirty = false;
  let saving = null;
  let closing = false;
  const request = (draft) => {
    const req = {
      accountId: from.value,
      to: splitAddresses(form.to.value),
      cc: splitAddresses(form.cc.value),
      bcc: splitAddresses(form.bcc.value),
      subject: form.subject.value,
      htmlBody: '',
      textBody: form.body.value,
      inReplyTo,
      attachments: files.attachments(),
      saveAsDraft: draft,
      crypto: security.options(),
    };
    if (draftId) req.draftMessageId = draftId;
    return req;
  };
  // The form carries its state for whoever looks: unsaved text, and how many saves were done.
  let saves = 0;
  const tell = () => {
    const el = document.getElementById('compose-form');
    if (el) {
      el.dataset.unsaved = String(dirty);
      el.dataset.saves = String(saves);
    }
    announce({ type: 'draft', subject: form.subject.value, saved: !dirty, draft: Boolean(draftId) });
  };
  // Saves the fields as a draft; `quiet` saves (typing paused, the lock) show their result
  // as a small line only. Resolves with whether everything typed is saved.
  const saveDraft = (quiet) => {
    const run = async () => {
      if (!from.value) return !dirty;
      const wasDirty = dirty;
      dirty = false;
      try {
        const answer = await call('send_or_queue_email', { req: request(true) });
        if (typeof answer === 'string' && answer.startsWith('draft:')) draftId = answer.slice(6);
        saves += 1;
        status.replaceChildren(h('p', { class: 'cv-ok', 'data-saved': quiet ? 'auto' : 'user' }, quiet ? t('autoSaved') : t('saved')));
      } catch (e) {
        dirty = dirty || wasDirty;
        status.replaceChildren(errorLine(e));
      }
      tell();
      return !dirty;
    };
    saving = (saving || Promise.resolve()).then(run, run);
    return saving;
  };
  let typingTimer = null;
  let longTimer = null;
  const changed = () => {
    if (!dirty) {
      dirty = true;
      tell();
    }
    clearTimeout(typingTimer);
    typingTimer = setTimeout(() => { clearTimeout(longTimer); longTimer = null; saveDraft(true); }, kSaveAfterTypingMs);
    if (!longTimer) longTimer = setTimeout(() => { longTimer = null; if (dirty) saveDraft(true); }, kSaveWhileTypingMs);
  };
  const send = async (draft) => {
    if (draft) {
      clearTimeout(typingTimer);
      await saveDraft(false);
      return;
    }
    status.replaceChildren();
    clearTimeout(typingTimer);
    clearTimeout(longTimer);
    try {
      if (saving) await saving;
      await call('send_or_queue_email', { req: request(false) });
      dirty = false;
      closing = true;
      announce({ type: 'gone' });
      status.append(h('p', { class: 'cv-ok' }, t('sent')));
      await call('plugin:window|close').catch(() => window.close());
    } catch (e) {
      closing = false;
      status.append(errorLine(e));
    }
  };
  onWindowMessage(async (m) => {
    if (m.type === 'roll-call') tell();
    if (m.type !== 'locking') return;
    clearTimeout(typingTimer);
    const saved = dirty ? await saveDraft(true) : await (saving || Promise.resolve(true)).then(() => !dirty);
    announce({ type: 'lock-ready', subject: form.subject.value, saved, draft: Boolean(draftId) });
  });
  window.addEventListener('beforeunload', (e) => {
    if (!dirty || closing || closedByProgram) return;
    e.preventDefault();
    e.returnValue = '';
  });
  window.addEventListener('pagehide', () => { if (!closedByProgram) announce({ type: 'gone' }); });
  const field = (label, input) => h('label', { class: 'cv-field' }, h('span', {}, label), input);
  clear(document.getElementById('app'), h('form', { class: 'cv-form cv-compose-form', id: 'compose-form', onsubmit: (e) => { e.preventDefault(); send(false); } },
    h('h1', {}, t('compose')),
    field(t('from'), from), field(t('to'), form.to), field(t('cc'), form.cc), field(t('bcc'), form.bcc),
    field(t('subject'), form.subject), field(t('body'), form.body), files.element, security.element,
    h('div', { class: 'cv-actions' },
      h('button', { type: 'submit', class: 'cv-primary', id: 'send' }, t('send')),
      h('button', { type: 'button', id: 'save-draft', onclick: () => send(true) }, t('saveDraft'))),
    status));
  for (const k of ['to', 'cc', 'bcc']) suggestRecipients(form[k]);
  for (const input of [form.to, form.cc, form.bcc, form.subject, form.body]) input.addEventListener('input', changed);
  try {
    accounts = await call('list_accounts');
    const wanted = params.get('accountId');
    for (const a of accounts) from.append(h('option', { value: a.id, selected: a.id === wanted }, `${a.displayName} <${a.email}>`));
    files.setAccounts(accounts);
  } catch (e) {
    status.append(errorLine(e));
  }
  try {
    inReplyTo = await prefill(form, accounts);
  } catch (e) {
    status.append(errorLine(e));
  }
  security.refresh();
  (form.to.value ? form.body : form.to).focus();
  announce({ type: 'hello' });
}

// The program closed this window (a lock, the message sent): the main window tells the
// user what became of the text.
let closedByProgram = false;

trackActivity();
listen((m) => {
  if (m.shell === 'window-closed') {
    closedByProgram = true;
    clear(document.getElementById('app'), h('p', { class: 'cv-muted' }, t('windowClosed')));
    window.close();
  }
});
start();
