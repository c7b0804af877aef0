// Small helpers shared by the pages: building elements (text is always set as text, never
// parsed as HTML), the interface texts in German or English, modal dialogs and dates.
import { call } from './bridge.js';

let texts = {};
let language = 'de';

// Creates an element. Props: "class", "on<event>" handlers, DOM properties (value,
// checked, disabled, ...) and other attributes. Children: nodes, texts, arrays, or null.
export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v === null || v === undefined || v === false) continue;
    if (k === 'class') el.className = v;
    else if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
    else if (['value', 'checked', 'disabled', 'selected', 'hidden'].includes(k)) el[k] = v;
    else el.setAttribute(k, v === true ? '' : String(v));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else el.append(c instanceof Node ? c : String(c));
  }
}

export function clear(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

// The interface text for `key`, with {name} replaced from `vars`.
export function t(key, vars = {}) {
  const text = texts[key] ?? key;
  return text.replace(/\{(\w+)\}/g, (m, name) => (name in vars ? String(vars[name]) : m));
}

export function currentLanguage() {
  return language;
}

// German exactly when the setting (trimmed, any letter case) is "de"; without readable
// settings (a locked store) the browser's language decides.
export async function loadLanguage(settings) {
  const wanted = settings
    ? String(settings.language || '').trim().toLowerCase()
    : (navigator.language || '').toLowerCase().slice(0, 2);
  language = wanted === 'de' ? 'de' : 'en';
  document.documentElement.lang = language;
  const r = await fetch('/i18n/' + language + '.json');
  texts = await r.json();
}

export async function loadSettingsAndLanguage() {
  let settings = null;
  try {
    settings = await call('get_settings');
  } catch {
    settings = null;
  }
  await loadLanguage(settings);
  if (settings) applyAppearance(settings);
  return settings;
}

export const kAccents = ['corvane', 'blue', 'green', 'purple', 'orange', 'red', 'graphite'];

// The page's own preferences, kept by the program as an opaque text (uiPrefsJson). Keys
// this page does not know stay as they are.
export function readUiPrefs(settings) {
  try {
    const v = JSON.parse(settings?.uiPrefsJson || '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

// Theme, accent colour and list density of the settings.
export function applyAppearance(settings) {
  const root = document.documentElement;
  applyTheme(settings?.theme);
  root.dataset.accent = kAccents.includes(settings?.accent) ? settings.accent : 'corvane';
  root.dataset.density = readUiPrefs(settings).density === 'compact' ? 'compact' : 'comfortable';
}

export function applyTheme(theme) {
  document.documentElement.dataset.theme = theme === 'dark' ? 'dark' : 'light';
}

// A modal dialog with a title, content and buttons ({label, primary, onclick}); a button's
// handler may return false to keep the dialog open. Resolves when the dialog closes.
export function modal(title, content, buttons) {
  return new Promise((resolve) => {
    const dialog = h('dialog', { class: 'cv-modal' });
    const footer = h('footer');
    for (const b of buttons) {
      footer.append(h('button', {
        type: 'button',
        class: b.primary ? 'cv-primary' : '',
        'data-action': b.action || null,
        onclick: async (e) => {
          e.preventDefault();
          const keep = b.onclick ? (await b.onclick()) === false : false;
          if (!keep) dialog.close();
        },
      }, b.label));
    }
    dialog.append(h('h2', {}, title), h('div', { class: 'cv-modal-body' }, content), footer);
    dialog.addEventListener('close', () => {
      dialog.remove();
      resolve();
    });
    document.body.append(dialog);
    dialog.showModal();
  });
}

// Enter in a one-line field of a dialog's form does what the dialog's main button does: a
// form of several fields without a submit button would otherwise ignore it.
export function enterSubmits(form) {
  form.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.isComposing || e.shiftKey || e.ctrlKey || e.altKey || e.metaKey) return;
    const el = e.target;
    if (el.tagName !== 'INPUT' || ['checkbox', 'radio', 'button', 'submit', 'file', 'color', 'range'].includes(el.type)) return;
    const button = form.closest('dialog')?.querySelector('footer button.cv-primary');
    if (!button || button.disabled) return;
    e.preventDefault();
    button.click();
  });
  return form;
}

export function formatDate(utc) {
  if (!utc) return '';
  const d = new Date(utc);
  if (Number.isNaN(d.getTime())) return utc;
  return new Intl.DateTimeFormat(language === 'de' ? 'de-DE' : 'en-GB', {
    dateStyle: 'medium', timeStyle: 'short',
  }).format(d);
}

// A count as the interface's language writes it ("3.000" in German, "3,000" in English).
export function formatCount(n) {
  return Number.isFinite(n) ? new Intl.NumberFormat(language === 'de' ? 'de-DE' : 'en-GB').format(n) : String(n);
}

// An amount given as a decimal text ("1761.20") in `currency` (an ISO code), as the
// interface's language writes money; a text that is no plain amount stays as it is.
export function formatMoney(amount, currency) {
  const text = String(amount ?? '').trim();
  if (!/^-?\d+(\.\d+)?$/.test(text)) return [text, currency].filter(Boolean).join(' ');
  const locale = language === 'de' ? 'de-DE' : 'en-GB';
  try {
    if (/^[A-Z]{3}$/.test(currency || '')) return new Intl.NumberFormat(locale, { style: 'currency', currency }).format(Number(text));
  } catch {
    // An unknown code: the number alone, with the code after it.
  }
  return [new Intl.NumberFormat(locale, { minimumFractionDigits: 2 }).format(Number(text)), currency].filter(Boolean).join(' ');
}

// A calendar day given as "YYYY-MM-DD", as the interface's language writes dates.
export function formatDay(iso) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(iso || '').trim());
  if (!m) return String(iso || '');
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  return new Intl.DateTimeFormat(language === 'de' ? 'de-DE' : 'en-GB', { dateStyle: 'medium', timeZone: 'UTC' }).format(d);
}

export function formatSize(bytes) {
  if (!(bytes >= 0)) return '';
  if (bytes < 1024) return bytes + ' B';
  if (bytes < 1024 * 1024) return (bytes / 1024).toFixed(1) + ' KB';
  return (bytes / 1024 / 1024).toFixed(1) + ' MB';
}

// A line for errors: the program's own text, shown where the action was.
export function errorLine(error) {
  return h('p', { class: 'cv-error', role: 'alert' }, error instanceof Error ? error.message : String(error));
}

// Reports a page error to the program's error log when that command exists; never throws.
export function reportError(source, error) {
  call('diag_record_frontend_error', {
    source, message: String(error?.message || error), detail: String(error?.stack || ''),
  }).catch(() => {});
}
