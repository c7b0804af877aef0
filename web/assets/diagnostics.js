// Diagnostics: the facts about this installation, the report preview (with or without the
// pending crash reports) and its export as a file, the crash reports waiting to be sent or
// dismissed, and a support ticket.
import { call } from './bridge.js';
import { h, t, clear, errorLine, formatDate, formatSize, currentLanguage } from './ui.js';
import { isMounted } from './area_mount.js';

let container = null;

function field(label, input) {
  return h('label', { class: 'cv-field' }, h('span', {}, label), input);
}

function facts(info) {
  const row = (label, value) => h('tr', {}, h('th', {}, label), h('td', {}, String(value)));
  return h('table', { class: 'cv-facts', id: 'system-info' },
    row(t('diag.version'), info.appVersion),
    row(t('diag.platform'), `${info.os} / ${info.arch}`),
    row(t('diag.dbPath'), info.dbPath),
    row(t('diag.dbSize'), formatSize(info.dbSizeBytes)),
    row(t('diag.accounts'), info.totalAccounts),
    row(t('diag.messages'), info.totalMessages),
    row(t('diag.outbox'), info.outboxQueued),
    row(t('diag.vault'), info.vaultBackend),
    row(t('diag.encrypted'), info.encrypted ? t('diag.yes') : t('diag.no')));
}

async function systemSection() {
  const section = h('section', { class: 'cv-card' }, h('h3', {}, t('diag.system')));
  try {
    section.append(facts(await call('get_system_info')));
  } catch (e) {
    section.append(errorLine(e));
  }
  return section;
}

function previewSection() {
  const includeCrashes = h('input', { type: 'checkbox', name: 'includeCrashes', checked: true });
  const summary = h('p', { class: 'cv-muted', id: 'diag-summary' });
  const text = h('pre', { class: 'cv-report', id: 'diag-preview' });
  const status = h('div', { class: 'cv-form-status', id: 'diag-status' });
  const load = async () => {
    status.replaceChildren();
    try {
      const p = await call('diag_get_preview', { includeCrashes: includeCrashes.checked });
      summary.textContent = t('diag.summary', { errors: p.errorCount, crashes: p.pendingCrashCount });
      text.textContent = p.previewText;
    } catch (e) {
      status.append(errorLine(e));
    }
  };
  includeCrashes.addEventListener('change', load);
  // One export at a time: the button waits for the program's answer.
  const exportReport = async (e) => {
    const button = e.currentTarget;
    button.disabled = true;
    status.replaceChildren();
    try {
      const written = await call('diag_export_bundle');
      if (written !== null && written !== undefined) status.append(h('p', { class: 'cv-ok' }, t('diag.exported', { size: formatSize(written) })));
    } catch (err) {
      status.append(errorLine(err));
    } finally {
      button.disabled = false;
    }
  };
  load();
  return h('section', { class: 'cv-card' }, h('h3', {}, t('diag.report')),
    h('p', { class: 'cv-muted' }, t('diag.reportNote')),
    h('label', {}, includeCrashes, ' ', t('diag.includeCrashes')), summary, text,
    h('div', { class: 'cv-actions' },
      h('button', { type: 'button', id: 'diag-refresh', onclick: load }, t('diag.refresh')),
      h('button', { type: 'button', id: 'diag-export', class: 'cv-primary', onclick: exportReport }, t('diag.export'))),
    status);
}

async function crashSection() {
  const section = h('section', { class: 'cv-card', id: 'diag-crashes' }, h('h3', {}, t('diag.crashes')));
  const status = h('div', { class: 'cv-form-status' });
  let crashes;
  try {
    crashes = await call('diag_list_pending_crashes');
  } catch (e) {
    section.append(errorLine(e));
    return section;
  }
  if (crashes.length === 0) {
    section.append(h('p', { class: 'cv-muted' }, t('diag.noCrashes')));
    return section;
  }
  section.append(h('ul', { class: 'cv-crash-list' }, crashes.map((c) => h('li', { 'data-crash-id': c.id },
    h('strong', {}, formatDate(c.timestampUtc)), ' ', `${c.appVersion} ${c.os}/${c.arch}`, ' ',
    h('span', { class: 'cv-muted' }, `${c.thread} · ${c.location}`),
    h('div', {}, c.message),
    h('details', {}, h('summary', {}, t('diag.backtrace')), h('pre', { class: 'cv-report' }, c.backtrace))))),
  h('div', { class: 'cv-actions' }, h('button', { type: 'button', id: 'diag-dismiss', onclick: async () => {
    status.replaceChildren();
    try {
      const n = await call('diag_dismiss_crashes');
      status.append(h('p', { class: 'cv-ok' }, t('diag.dismissed', { count: n })));
      await render(container);
    } catch (e) {
      status.append(errorLine(e));
    }
  } }, t('diag.dismiss'))), status);
  return section;
}

function supportSection() {
  const category = h('select', { name: 'category' }, ['bug', 'crash', 'question', 'request', 'feedback'].map((c) => h('option', { value: c }, t('diag.category.' + c))));
  const subject = h('input', { name: 'subject', required: true });
  const description = h('textarea', { name: 'description', rows: 6, required: true });
  const reporterName = h('input', { name: 'reporterName', autocomplete: 'name' });
  const reporterEmail = h('input', { name: 'reporterEmail', type: 'email', autocomplete: 'email' });
  const includeDiagnostics = h('input', { type: 'checkbox', name: 'includeDiagnostics', checked: true });
  const includeCrash = h('input', { type: 'checkbox', name: 'includeCrash' });
  const status = h('div', { class: 'cv-form-status' });
  const form = h('form', { class: 'cv-form cv-card', id: 'support-form', onsubmit: async (e) => {
    e.preventDefault();
    status.replaceChildren();
    const button = form.querySelector('button[type="submit"]');
    button.disabled = true;
    try {
      const r = await call('diag_submit_support_report', { request: {
        category: category.value,
        subject: subject.value,
        description: description.value,
        reporterEmail: reporterEmail.value.trim(),
        reporterName: reporterName.value.trim(),
        currentView: 'diagnostics',
        language: currentLanguage(),
        includeDiagnostics: includeDiagnostics.checked,
        includeCrash: includeCrash.checked,
      } });
      status.append(h('p', { class: 'cv-ok' }, t('diag.ticketSent', { number: r.ticketNumber, reference: r.reference })));
      subject.value = '';
      description.value = '';
    } catch (err) {
      status.append(errorLine(err));
    } finally {
      button.disabled = false;
    }
  } }, h('h3', {}, t('diag.support')),
  field(t('diag.category'), category), field(t('subject'), subject), field(t('diag.description'), description),
  h('p', { class: 'cv-muted', id: 'support-no-secrets' }, t('diag.noSecrets')),
  field(t('displayName'), reporterName), field(t('email'), reporterEmail),
  h('label', {}, includeDiagnostics, ' ', t('diag.includeDiagnostics')),
  h('label', {}, includeCrash, ' ', t('diag.includeCrash')),
  h('div', { class: 'cv-actions' }, h('button', { type: 'submit', class: 'cv-primary' }, t('diag.sendTicket'))), status);
  return form;
}

export async function render(target) {
  container = target;
  const [system, crashes] = await Promise.all([systemSection(), crashSection()]);
  if (!isMounted(target)) return;
  clear(target, h('div', { class: 'cv-page', id: 'diagnostics-page' },
    h('h2', {}, t('nav.diagnostics')), system, previewSection(), crashes, supportSection()));
}

// The page keeps no listeners, so leaving it needs nothing undone.
function unmount() {}

export default { id: 'diagnostics', label: () => t('nav.diagnostics'), mount: render, unmount, onEvent: () => {} };
