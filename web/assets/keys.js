// OpenPGP keys and S/MIME certificates: the key list with default and delete, import of an
// armored OpenPGP key, an S/MIME certificate or a PKCS#12 file with its passphrase, a Web
// Key Directory lookup, and the generation of a new OpenPGP key.
import { call } from './bridge.js';
import { h, t, clear, errorLine, formatDate, modal } from './ui.js';
import { isMounted } from './area_mount.js';

let container = null;
let accounts = [];

function field(label, input) {
  return h('label', { class: 'cv-field' }, h('span', {}, label), input);
}

function accountSelect() {
  return h('select', { name: 'accountId' }, h('option', { value: '' }, t('keys.noAccount')),
    accounts.map((a) => h('option', { value: a.id }, a.email)));
}

// A card with a form; `action` returns the success text or throws with the program's text.
function card(id, title, fields, buttonLabel, action) {
  const status = h('div', { class: 'cv-form-status' });
  const form = h('form', { class: 'cv-form cv-card', id, onsubmit: async (e) => {
    e.preventDefault();
    status.replaceChildren();
    const button = form.querySelector('button[type="submit"]');
    button.disabled = true;
    try {
      const done = await action();
      if (done) status.append(h('p', { class: 'cv-ok' }, done));
    } catch (err) {
      status.append(errorLine(err));
    } finally {
      button.disabled = false;
    }
  } }, h('h3', {}, title), fields, h('div', { class: 'cv-actions' }, h('button', { type: 'submit', class: 'cv-primary' }, buttonLabel)), status);
  return form;
}

const optional = (v) => (v.trim() ? v.trim() : null);

function keyLabel(k) {
  return `${k.displayName ? k.displayName + ' ' : ''}<${k.email}>`;
}

function keyTable(keys, status) {
  if (keys.length === 0) return h('p', { class: 'cv-muted', id: 'keys-empty' }, t('keys.none'));
  const act = async (fn) => {
    status.replaceChildren();
    try {
      await fn();
    } catch (e) {
      status.append(errorLine(e));
    }
  };
  return h('table', { class: 'cv-table', id: 'keys-table' },
    h('thead', {}, h('tr', {}, ['keys.protocol', 'keys.kind', 'keys.owner', 'keys.fingerprint', 'keys.expires', 'keys.default', ''].map((k) => h('th', {}, k ? t(k) : '')))),
    h('tbody', {}, keys.map((k) => h('tr', { 'data-key-id': k.id, 'data-email': k.email, 'data-protocol': k.protocol },
      h('td', {}, k.protocol === 'smime' ? 'S/MIME' : 'OpenPGP'),
      h('td', {}, k.isOwn ? t('keys.own') : t('keys.contact')),
      h('td', {}, keyLabel(k), k.issuer ? h('div', { class: 'cv-muted' }, t('keys.issuer', { issuer: k.issuer })) : null),
      h('td', { class: 'cv-mono' }, k.fingerprint),
      h('td', {}, k.notAfterUtc ? formatDate(k.notAfterUtc) : t('keys.never')),
      h('td', {}, k.isDefault ? h('strong', { class: 'cv-badge cv-badge-ok' }, t('keys.isDefault')) :
        k.isOwn ? h('button', { type: 'button', 'data-action': 'default', onclick: () => act(() => call('crypto_set_default_key', { id: k.id })) }, t('keys.makeDefault')) : ''),
      h('td', {}, h('button', { type: 'button', 'data-action': 'delete', onclick: () => act(async () => {
        let confirmed = false;
        await modal(t('keys.delete'), h('p', {}, t(k.isOwn ? 'keys.confirmDeleteOwn' : 'keys.confirmDelete', { key: keyLabel(k) })), [
          { label: t('cancel') },
          { label: t('delete'), primary: true, action: 'confirm', onclick: () => { confirmed = true; } },
        ]);
        if (confirmed) await call('crypto_delete_key', { id: k.id });
      }) }, t('delete')))))));
}

function importPgpCard() {
  const armored = h('textarea', { name: 'armored', rows: 6, spellcheck: 'false', placeholder: '-----BEGIN PGP PUBLIC KEY BLOCK-----' });
  const emailOverride = h('input', { name: 'emailOverride', type: 'email' });
  const account = accountSelect();
  return card('keys-import-pgp', t('keys.importPgp'), [
    field(t('keys.armored'), armored), field(t('keys.emailOverride'), emailOverride), field(t('account'), account),
  ], t('keys.import'), async () => {
    const key = await call('crypto_import_pgp', { accountId: optional(account.value), armored: armored.value, emailOverride: optional(emailOverride.value) });
    armored.value = '';
    return t('keys.imported', { key: keyLabel(key) });
  });
}

function importCertCard() {
  const pem = h('textarea', { name: 'pemOrBase64', rows: 5, spellcheck: 'false', placeholder: '-----BEGIN CERTIFICATE-----' });
  const account = accountSelect();
  return card('keys-import-cert', t('keys.importCert'), [field(t('keys.certificate'), pem), field(t('account'), account)], t('keys.import'), async () => {
    const key = await call('crypto_import_smime_cert', { accountId: optional(account.value), pemOrBase64: pem.value });
    pem.value = '';
    return t('keys.imported', { key: keyLabel(key) });
  });
}

function readFileBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ''));
    reader.onerror = () => reject(reader.error || new Error(t('keys.fileUnreadable')));
    reader.readAsDataURL(file);
  });
}

function importP12Card() {
  const file = h('input', { type: 'file', name: 'p12File', accept: '.p12,.pfx,application/x-pkcs12' });
  const passphrase = h('input', { type: 'password', name: 'passphrase', autocomplete: 'off' });
  const account = accountSelect();
  const form = card('keys-import-p12', t('keys.importP12'), [
    field(t('keys.p12File'), file), field(t('keys.passphrase'), passphrase), field(t('account'), account),
  ], t('keys.import'), async () => {
    let key;
    if (file.files && file.files.length) {
      const p12Base64 = await readFileBase64(file.files[0]);
      key = await call('crypto_import_smime_p12', { accountId: optional(account.value), p12Base64, passphrase: passphrase.value });
    } else {
      // No file chosen in the page: the program asks for one itself.
      key = await call('pick_and_import_smime_p12', { accountId: optional(account.value), passphrase: passphrase.value });
      if (key === null) return null;
    }
    passphrase.value = '';
    file.value = '';
    return t('keys.imported', { key: keyLabel(key) });
  });
  form.querySelector('.cv-actions').append(h('span', { class: 'cv-muted' }, t('keys.p12Pick')));
  return form;
}

function wkdCard() {
  const email = h('input', { type: 'email', name: 'email', required: true });
  return card('keys-wkd', t('keys.wkd'), [h('p', { class: 'cv-muted' }, t('keys.wkdNote')), field(t('email'), email)], t('keys.lookup'), async () => {
    const key = await call('crypto_lookup_wkd', { email: email.value.trim() });
    return t('keys.imported', { key: keyLabel(key) });
  });
}

function generateCard() {
  const name = h('input', { name: 'displayName', required: true, autocomplete: 'name' });
  const email = h('input', { type: 'email', name: 'email', required: true });
  const account = accountSelect();
  account.addEventListener('change', () => {
    const a = accounts.find((x) => x.id === account.value);
    if (a) {
      if (!email.value) email.value = a.email;
      if (!name.value) name.value = a.displayName || '';
    }
  });
  return card('keys-generate', t('keys.generate'), [field(t('displayName'), name), field(t('email'), email), field(t('account'), account)], t('keys.generateButton'), async () => {
    const key = await call('crypto_generate_pgp', { accountId: optional(account.value), displayName: name.value.trim(), email: email.value.trim() });
    return t('keys.generated', { key: keyLabel(key), fingerprint: key.fingerprint });
  });
}

async function renderList(list) {
  const status = h('div', { class: 'cv-form-status' });
  try {
    const keys = await call('crypto_list_keys');
    if (!isMounted(list)) return;
    clear(list, keyTable(keys, status), status);
  } catch (e) {
    clear(list, errorLine(e));
  }
}

export async function render(target) {
  container = target;
  try {
    accounts = await call('list_accounts');
  } catch {
    accounts = [];
  }
  if (!isMounted(target)) return;
  const list = h('section', { id: 'keys-list' });
  clear(target, h('div', { class: 'cv-page', id: 'keys-page' },
    h('h2', {}, t('nav.keys')), list,
    h('div', { class: 'cv-cards' }, importPgpCard(), generateCard(), wkdCard(), importCertCard(), importP12Card())));
  await renderList(list);
}

export function onEvent(m) {
  if (m.event === 'crypto:updated' && container) {
    const list = container.querySelector('#keys-list');
    if (list) renderList(list);
  }
}

// Events reach every area, shown or not; this page's handlers look only while it is shown.
function unmount() {
  container = null;
}

export default { id: 'keys', label: () => t('nav.keys'), mount: render, unmount, onEvent };
