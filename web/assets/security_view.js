// What the program found out about a message's security: the signature and encryption
// verdict, the sender authentication results (SPF, DKIM, DMARC) and an e-invoice carried
// in an attachment.
import { h, t, formatMoney, formatDay } from './ui.js';

const kVerdictClass = { valid: 'cv-badge-ok', untrusted: 'cv-badge-warn', invalid: 'cv-badge-bad', unknown_key: 'cv-badge-warn', none: '' };
const kAuthClass = { pass: 'cv-badge-ok', fail: 'cv-badge-bad', softfail: 'cv-badge-warn', none: '' };

function label(prefix, value) {
  const key = prefix + value;
  const text = t(key);
  return text === key ? value : text;
}

function cryptoVerdict(c) {
  if (!c) return null;
  const badges = [];
  const protocol = c.protocol === 'smime' ? 'S/MIME' : 'OpenPGP';
  if (c.encrypted) {
    badges.push(h('span', { class: 'cv-badge ' + (c.decrypted ? 'cv-badge-ok' : 'cv-badge-warn'), 'data-encryption': c.decrypted ? 'decrypted' : 'encrypted' },
      c.decrypted ? t('sec.decrypted', { protocol }) : t('sec.encrypted', { protocol })));
  }
  if (c.signed || c.signatureStatus !== 'none') {
    badges.push(h('span', { class: 'cv-badge ' + (kVerdictClass[c.signatureStatus] ?? ''), 'data-signature': c.signatureStatus },
      label('sec.signature.', c.signatureStatus), ' (', protocol, ')'));
  }
  const signer = c.signerEmail ? (c.signerName ? `${c.signerName} <${c.signerEmail}>` : c.signerEmail) : null;
  return h('div', { class: 'cv-security', id: 'security-verdict', 'data-status': c.signatureStatus },
    badges,
    signer ? h('div', {}, t('sec.signer'), ': ', signer) : null,
    c.fingerprint ? h('div', { class: 'cv-mono cv-muted' }, t('keys.fingerprint'), ': ', c.fingerprint) : null,
    c.detail ? h('div', { class: 'cv-muted' }, c.detail) : null);
}

function authBadges(a) {
  if (!a) return null;
  if (a.spf === 'none' && a.dkim === 'none' && a.dmarc === 'none') return null;
  const one = (name, value, extra) => h('span', { class: 'cv-badge ' + (kAuthClass[value] ?? ''), 'data-auth': name, 'data-result': value },
    name.toUpperCase(), ' ', label('sec.auth.', value), extra ? ` (${extra})` : '');
  return h('div', { class: 'cv-auth', id: 'auth-badges', title: t('sec.authTitle') },
    one('spf', a.spf), one('dkim', a.dkim, a.dkim === 'pass' ? a.dkimDomain : null), one('dmarc', a.dmarc));
}

function invoice(z) {
  if (!z) return null;
  const row = (k, v) => (v ? h('tr', {}, h('th', {}, t(k)), h('td', {}, v)) : null);
  // Amounts and dates as the interface's language writes them; the invoice's own text stays
  // in the title.
  const money = (v) => (v ? h('span', { title: `${v} ${z.currency || ''}`.trim() }, formatMoney(v, z.currency)) : '');
  const day = (v) => (v ? h('span', { title: v }, formatDay(v)) : '');
  return h('section', { class: 'cv-invoice', id: 'invoice' },
    h('h3', {}, t('sec.invoice'), ' ', h('span', { class: 'cv-muted' }, z.format)),
    h('table', { class: 'cv-facts' },
      row('sec.invoiceNumber', z.invoiceNumber), row('sec.issueDate', day(z.issueDate)), row('sec.dueDate', day(z.dueDate)),
      row('sec.seller', z.sellerName), row('sec.buyer', z.buyerName),
      row('sec.net', money(z.netTotal)), row('sec.tax', money(z.taxTotal)), row('sec.gross', money(z.grossTotal)),
      row('sec.iban', z.iban)),
    z.lines && z.lines.length ? h('table', { class: 'cv-table' },
      h('thead', {}, h('tr', {}, h('th', {}, t('sec.item')), h('th', {}, t('sec.quantity')), h('th', {}, t('sec.net')))),
      h('tbody', {}, z.lines.map((l) => h('tr', {}, h('td', {}, l.name), h('td', {}, l.quantity), h('td', {}, money(l.netTotal)))))) : null);
}

// The security part of a message's view, or null when there is nothing to say.
export function securitySection(detail) {
  const parts = [cryptoVerdict(detail.crypto), authBadges(detail.authBadges), invoice(detail.zugferd)].filter(Boolean);
  return parts.length ? h('div', { class: 'cv-message-security' }, parts) : null;
}
