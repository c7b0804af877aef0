// The address book: every account's contacts with their photos, a search, the contact
// dialog (create, change with photo, delete, write a message) and the .vcf import and export.
import { call } from './bridge.js';
import { h, t, clear, modal, errorLine, enterSubmits } from './ui.js';
import { field, accountSelect, accountName, chooseAccount, confirmed, statusLine } from './forms.js';

const state = { query: '', contacts: [], app: null, root: null };
const ui = {};

function initials(c) {
  const words = (c.displayName || c.email || '?').trim().split(/\s+/).filter(Boolean);
  return words.slice(0, 2).map((w) => w[0].toUpperCase()).join('') || '?';
}

function avatar(c) {
  if (c.photoDataUrl && /^data:image\/(png|jpeg|webp|gif);base64,/.test(c.photoDataUrl)) {
    return h('img', { class: 'cv-avatar', src: c.photoDataUrl, alt: '' });
  }
  return h('span', { class: 'cv-avatar cv-avatar-text', 'aria-hidden': 'true' }, initials(c));
}

function render() {
  if (!state.root) return;
  if (state.contacts.length === 0) {
    clear(ui.list, h('li', { class: 'cv-muted' }, state.query ? t('contacts.noMatch') : t('contacts.none')));
    return;
  }
  clear(ui.list, state.contacts.map((c) => h('li', {},
    h('button', { type: 'button', class: 'cv-contact', 'data-contact-id': c.id, onclick: () => editContact(c) },
      avatar(c),
      h('span', { class: 'cv-contact-name' }, c.displayName || c.email || t('contacts.unnamed')),
      h('span', { class: 'cv-contact-mail cv-muted' }, [c.email, c.organization].filter(Boolean).join(' · '))))));
}

async function load() {
  try {
    state.contacts = await call('list_contacts', state.query ? { query: state.query } : {});
  } catch (e) {
    state.contacts = [];
    ui.status.error(e);
  }
  render();
}

function blankContact(accountId) {
  return {
    id: '', accountId, remoteHref: null, displayName: '', email: '', phone: '', organization: '', role: '',
    notes: '', department: '', birthday: null, anniversary: null, website: '', emailsJson: null,
    phonesJson: null, addressesJson: null, urlsJson: null, categoriesJson: null, photoDataUrl: null,
  };
}

function editContact(contact) {
  const isNew = !contact.id;
  const accounts = state.app.accounts();
  const problem = h('div', { class: 'cv-form-status' });
  let photo = contact.photoDataUrl || null;
  const text = (name, type = 'text') => h('input', { name, type, value: contact[name] || '' });
  const f = {
    accountId: accountSelect(isNew ? accounts.filter((a) => a.enabled !== false) : accounts, { selected: contact.accountId }),
    displayName: text('displayName'),
    email: text('email', 'email'),
    phone: text('phone', 'tel'),
    organization: text('organization'),
    department: text('department'),
    role: text('role'),
    website: text('website', 'url'),
    birthday: text('birthday', 'date'),
    anniversary: text('anniversary', 'date'),
    notes: h('textarea', { name: 'notes', rows: 3, value: contact.notes || '' }),
  };
  if (!isNew) f.accountId.disabled = true;
  // Dates the program keeps in other forms (from a server or an archive) stay editable.
  for (const k of ['birthday', 'anniversary']) {
    if (contact[k] && !/^\d{4}-\d{2}-\d{2}$/.test(contact[k])) f[k].type = 'text';
  }
  const photoBox = h('div', { class: 'cv-photo', id: 'contact-photo' });
  const showPhoto = () => clear(photoBox,
    photo ? h('img', { class: 'cv-avatar cv-avatar-large', src: photo, alt: t('contacts.photo') }) : h('span', { class: 'cv-muted' }, t('contacts.noPhoto')),
    h('button', { type: 'button', id: 'contact-pick-photo', onclick: pickPhoto }, t('contacts.choosePhoto')),
    photo ? h('button', { type: 'button', id: 'contact-remove-photo', onclick: () => { photo = null; showPhoto(); } }, t('contacts.removePhoto')) : null);
  async function pickPhoto() {
    problem.replaceChildren();
    try {
      const picked = await call('pick_contact_photo');
      if (picked) {
        photo = picked;
        showPhoto();
      }
    } catch (e) {
      problem.append(errorLine(e));
    }
  }
  showPhoto();

  const save = async () => {
    problem.replaceChildren();
    if (!f.accountId.value) {
      problem.append(errorLine(t('groupware.noAccount')));
      return false;
    }
    const next = { ...contact, accountId: isNew ? f.accountId.value : contact.accountId, photoDataUrl: photo };
    for (const k of ['displayName', 'email', 'phone', 'organization', 'department', 'role', 'website', 'notes']) next[k] = f[k].value.trim();
    for (const k of ['birthday', 'anniversary']) next[k] = f[k].value.trim() || null;
    if (!next.displayName && !next.email) {
      problem.append(errorLine(t('contacts.nameRequired')));
      return false;
    }
    let answer;
    try {
      answer = await call('save_contact', { contact: next });
    } catch (e) {
      problem.append(errorLine(e));
      return false;
    }
    // A change the calendar or address book server did not take is kept here and sent
    // again; the user is told why it is not there yet.
    if (answer && answer.syncError) ui.status.error(t('savedPending', { reason: answer.syncError }));
    else ui.status.ok(t('saved'));
    await load();
    return true;
  };
  const remove = async () => {
    problem.replaceChildren();
    if (!(await confirmed(t('contacts.delete'), t('contacts.confirmDelete', { name: contact.displayName || contact.email || t('contacts.unnamed') })))) return false;
    try {
      await call('delete_contact', { id: contact.id });
    } catch (e) {
      problem.append(errorLine(e));
      return false;
    }
    ui.status.ok(t('contacts.deleted'));
    await load();
    return true;
  };
  const write = async () => {
    try {
      await call('open_compose_window', { to: contact.email, accountId: contact.accountId });
    } catch (e) {
      problem.append(errorLine(e));
      return false;
    }
    return true;
  };
  const buttons = [{ label: t('cancel') }];
  if (!isNew && contact.email) buttons.push({ label: t('contacts.write'), action: 'write', onclick: write });
  if (!isNew) buttons.push({ label: t('delete'), action: 'delete', onclick: remove });
  buttons.push({ label: t('save'), primary: true, action: 'save', onclick: save });
  const fieldFor = (k) => field(t('contacts.' + k), f[k]);
  return modal(isNew ? t('contacts.new') : t('contacts.edit'),
    enterSubmits(h('form', { class: 'cv-form', id: 'contact-form', onsubmit: (e) => e.preventDefault() },
      photoBox, field(t('account'), f.accountId),
      ['displayName', 'email', 'phone', 'organization', 'department', 'role', 'website', 'birthday', 'anniversary', 'notes'].map(fieldFor),
      !isNew ? h('p', { class: 'cv-muted' }, accountName(accounts, contact.accountId)) : null,
      problem)), buttons);
}

async function importVcf() {
  ui.status.clear();
  const accountId = await chooseAccount(t('contacts.import'), state.app.accounts(), (a) => a.enabled !== false);
  if (!accountId) return;
  try {
    const n = await call('pick_and_import_vcf', { accountId });
    if (n === null) return;
    // Items the program could not read are counted, and the answer then carries its own
    // summary of what was left out.
    if (typeof n === 'object') ui.status.error(n.text);
    else ui.status.ok(t('contacts.imported', { count: n }));
  } catch (e) {
    ui.status.error(e);
  }
  await load();
}

async function exportVcf() {
  ui.status.clear();
  try {
    const n = await call('pick_and_export_vcf');
    if (n !== null) ui.status.ok(t('contacts.exported', { count: n }));
  } catch (e) {
    ui.status.error(e);
  }
}

function mount(root, app) {
  state.app = app;
  state.root = root;
  ui.status = statusLine('contacts-status');
  ui.search = h('input', { type: 'search', name: 'query', placeholder: t('contacts.search'), value: state.query });
  ui.list = h('ul', { class: 'cv-contacts', id: 'contacts-list' });
  clear(root, h('section', { class: 'cv-area-page', id: 'contacts' },
    h('div', { class: 'cv-toolbar' },
      h('form', { class: 'cv-search', id: 'contacts-search', onsubmit: (e) => { e.preventDefault(); state.query = ui.search.value.trim(); load(); } },
        ui.search, h('button', { type: 'submit' }, t('search'))),
      h('button', { type: 'button', id: 'contacts-new', class: 'cv-primary', onclick: () => {
        const first = app.accounts().find((a) => a.enabled !== false);
        if (!first) return ui.status.error(t('groupware.noAccount'));
        return editContact(blankContact(first.id));
      } }, t('contacts.new')),
      h('button', { type: 'button', id: 'contacts-import', onclick: importVcf }, t('contacts.import')),
      h('button', { type: 'button', id: 'contacts-export', onclick: exportVcf }, t('contacts.export'))),
    ui.status.el, ui.list));
  return load();
}

function unmount() {
  state.root = null;
}

function onEvent(m) {
  if (state.root && (m.event === 'mail:updated' || m.event === 'accounts:changed')) load();
}

export default { id: 'contacts', label: () => t('contacts.title'), mount, unmount, onEvent };
