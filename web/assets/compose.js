// A compose window: new message, reply, reply all or forward (from the window's URL), sent
// or queued through send_or_queue_email; the window closes itself once the message is out.
import { call, listen } from './bridge.js';
import { h, t, clear, errorLine, loadSettingsAndLanguage, formatDate } from './ui.js';
import { suggestRecipients } from './compose_recipients.js';
import { composeSecurity } from './compose_security.js';
import { composeAttachments } from './compose_attachments.js';

const params = new URLSearchParams(location.search);

function splitAddresses(text) {
  return text.split(/[,;\n]/).map((a) => a.trim()).filter(Boolean);
}

function quoted(detail) {
  const s = detail.summary;
  const lines = (detail.textBody || '').split('\n').map((l) => '> ' + l);
  return `\n\n${formatDate(s.receivedAtUtc)}, ${s.fromName || s.fromAddr}:\n${lines.join('\n')}`;
}

async function prefill(form) {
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
    form.subject.value = /^(re|aw):/i.test(subject) ? subject : 'Re: ' + subject;
    form.to.value = detail.replyTo || s.fromAddr;
    if (mode === 'replyAll') form.cc.value = [s.toAddrs, detail.ccAddrs].filter(Boolean).join(', ');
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
  const send = async (draft) => {
    status.replaceChildren();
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
    try {
      await call('send_or_queue_email', { req });
      status.append(h('p', { class: 'cv-ok' }, draft ? t('saved') : t('sent')));
      if (!draft) await call('plugin:window|close').catch(() => window.close());
    } catch (e) {
      status.append(errorLine(e));
    }
  };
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
  try {
    accounts = await call('list_accounts');
    const wanted = params.get('accountId');
    for (const a of accounts) from.append(h('option', { value: a.id, selected: a.id === wanted }, `${a.displayName} <${a.email}>`));
    files.setAccounts(accounts);
  } catch (e) {
    status.append(errorLine(e));
  }
  try {
    inReplyTo = await prefill(form);
  } catch (e) {
    status.append(errorLine(e));
  }
  security.refresh();
  (form.to.value ? form.body : form.to).focus();
}

listen((m) => {
  if (m.shell === 'window-closed') {
    clear(document.getElementById('app'), h('p', { class: 'cv-muted' }, t('windowClosed')));
    window.close();
  }
});
start();
