// The add-account dialog: name, address and password, optional discovery of the server
// settings, and the settings of each kind of account.
import { call } from './bridge.js';
import { h, t, modal, errorLine, enterSubmits } from './ui.js';

function field(label, input) {
  return h('label', { class: 'cv-field' }, h('span', {}, label), input);
}

// What went wrong, in the user's words, with the program's own text as the detail: a
// refused login, a certificate the program does not trust, or a server out of reach.
const kAccountProblems = [
  ['auth', /AUTHENTICATIONFAILED|authenticat|LOGIN\b.*\bNO\b|\b535\b|credential|password|Passwort|Anmeld/i],
  ['certificate', /certificate|Zertifikat|\bSSL\b|\bTLS\b|handshake|verify/i],
  ['connection', /connect|timed? ?out|timeout|refused|resolve|unreachable|no route|network|Verbindung|Zeit|erreichbar/i],
];

export function accountProblem(error) {
  const raw = error instanceof Error ? error.message : String(error);
  const found = kAccountProblems.find(([, pattern]) => pattern.test(raw));
  if (!found) return errorLine(error);
  return h('div', { class: 'cv-account-problem', 'data-problem': found[0], role: 'alert' },
    h('p', { class: 'cv-error' }, t('accountProblem.' + found[0])),
    h('details', {}, h('summary', {}, t('details')), h('code', { class: 'cv-error-detail' }, raw)));
}

function tlsSelect(name) {
  return h('select', { name }, ['', 'tls', 'starttls', 'none'].map((v) => h('option', { value: v }, t('tls.' + (v || 'auto')))));
}

export function showAddAccount(onAdded) {
  const f = {
    kind: h('select', { name: 'kind' }, ['imap_smtp', 'jmap', 'corvane'].map((k) => h('option', { value: k }, t('kind.' + k)))),
    displayName: h('input', { name: 'displayName', autocomplete: 'name' }),
    email: h('input', { name: 'email', type: 'email', autocomplete: 'email', required: true }),
    password: h('input', { name: 'password', type: 'password', autocomplete: 'current-password' }),
    username: h('input', { name: 'username', autocomplete: 'username' }),
    serverUrl: h('input', { name: 'serverUrl', type: 'url' }),
    imapHost: h('input', { name: 'imapHost' }),
    imapPort: h('input', { name: 'imapPort', type: 'number', min: 1, max: 65535 }),
    imapTls: tlsSelect('imapTls'),
    smtpHost: h('input', { name: 'smtpHost' }),
    smtpPort: h('input', { name: 'smtpPort', type: 'number', min: 1, max: 65535 }),
    smtpTls: tlsSelect('smtpTls'),
    caldavUrl: h('input', { name: 'caldavUrl', type: 'url' }),
    carddavUrl: h('input', { name: 'carddavUrl', type: 'url' }),
  };
  const problem = h('div', { class: 'cv-form-status' });
  const imapPart = h('fieldset', {}, field(t('imapHost'), f.imapHost), field(t('imapPort'), f.imapPort), field(t('imapTls'), f.imapTls),
    field(t('smtpHost'), f.smtpHost), field(t('smtpPort'), f.smtpPort), field(t('smtpTls'), f.smtpTls), field(t('username'), f.username));
  const serverPart = h('fieldset', { hidden: true }, field(t('serverUrl'), f.serverUrl));
  // Calendar and address book on CalDAV/CardDAV collections (our server brings its own).
  const davPart = h('fieldset', {}, field(t('accounts.caldavUrl'), f.caldavUrl), field(t('accounts.carddavUrl'), f.carddavUrl));
  const showKind = () => {
    imapPart.hidden = f.kind.value !== 'imap_smtp';
    serverPart.hidden = f.kind.value === 'imap_smtp';
    davPart.hidden = f.kind.value === 'corvane';
  };
  f.kind.addEventListener('change', showKind);

  const discover = async () => {
    problem.replaceChildren();
    try {
      const r = await call('discover_account', { emailOrHost: f.email.value.trim() });
      if (['imap_smtp', 'jmap', 'corvane'].includes(r.detectedKind)) f.kind.value = r.detectedKind;
      for (const k of ['serverUrl', 'imapHost', 'imapPort', 'imapTls', 'smtpHost', 'smtpPort', 'smtpTls', 'caldavUrl', 'carddavUrl']) {
        if (r[k] !== null && r[k] !== undefined) f[k].value = String(r[k]);
      }
      showKind();
      problem.append(h('p', { class: 'cv-ok' }, t('discovered', { provider: r.providerName || r.detectedKind })), r.note ? h('p', { class: 'cv-muted' }, r.note) : null);
    } catch (e) {
      problem.append(errorLine(e));
    }
  };

  const add = async () => {
    problem.replaceChildren();
    const input = {
      kind: f.kind.value,
      displayName: f.displayName.value.trim() || f.email.value.trim(),
      email: f.email.value.trim(),
      password: f.password.value,
    };
    const text = (k) => { const v = f[k].value.trim(); if (v) input[k] = v; };
    const port = (k) => { const v = f[k].value.trim(); if (v) input[k] = Number(v); };
    if (input.kind === 'imap_smtp') {
      ['imapHost', 'imapTls', 'smtpHost', 'smtpTls', 'username'].forEach(text);
      ['imapPort', 'smtpPort'].forEach(port);
    } else {
      text('serverUrl');
    }
    if (input.kind !== 'corvane') ['caldavUrl', 'carddavUrl'].forEach(text);
    const button = document.querySelector('dialog.cv-modal button[data-action="add"]');
    if (button) button.disabled = true;
    // The program tries the server now, which may take long when it does not answer: the
    // dialog says what it waits for, and Cancel stays there to stop waiting.
    const server = input.kind === 'imap_smtp' ? [input.imapHost || input.email.split('@')[1] || '', input.imapPort].filter(Boolean).join(':') : (input.serverUrl || input.email);
    const progress = h('p', { class: 'cv-progress', id: 'add-account-progress', role: 'status' }, t('accounts.connecting', { server }));
    problem.append(progress);
    const mine = ++attempts;
    try {
      await call('add_account', { input });
      if (mine !== attempts) return false;
      f.password.value = '';
      await onAdded();
      return true;
    } catch (e) {
      if (mine !== attempts) return false;
      problem.replaceChildren(accountProblem(e));
      return false;
    } finally {
      progress.remove();
      if (button) button.disabled = false;
    }
  };
  // A cancel while the program still tries: this dialog stops waiting. An account the
  // program adds after all appears in the side bar as any new account does.
  let attempts = 0;

  return modal(t('addAccount'), enterSubmits(h('form', { class: 'cv-form', id: 'add-account-form', onsubmit: (e) => e.preventDefault() },
    field(t('accountKind'), f.kind), field(t('displayName'), f.displayName), field(t('email'), f.email),
    field(t('password'), f.password),
    h('button', { type: 'button', id: 'discover', onclick: discover }, t('discover')),
    imapPart, serverPart, davPart, problem)), [
    { label: t('cancel'), action: 'cancel', onclick: () => { attempts += 1; } },
    { label: t('add'), primary: true, action: 'add', onclick: add },
  ]);
}
