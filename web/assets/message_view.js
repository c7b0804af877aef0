// One message as the main page's detail pane and the reader window show it: headers,
// actions, the body (HTML mail in a sandboxed frame without scripts, remote images blocked
// unless allowed) and the attachments.
import { call, windowLabel } from './bridge.js';
import { h, t, clear, formatDate, formatSize, errorLine } from './ui.js';
import { securitySection } from './security_view.js';

const kRemoteImage = /<img\b[^>]*\bsrc\s*=\s*["']?\s*(https?:)?\/\//i;
// The page's own policy governs the mail frame too, and it allows remote images over https
// only: the user is told when a message's images come over plain http.
const kPlainHttpImage = /<img\b[^>]*\bsrc\s*=\s*["']?\s*http:\/\//i;
const kCidReference = /\bcid:([^"'\s)>]+)/gi;
// Inline parts larger than this stay out of the frame (they are attachments then).
const kMaxInlineImageBytes = 10 * 1024 * 1024;

// The message's HTML with every "cid:" reference to one of its inline images replaced by
// that image as a data URL: logos and signatures show without any remote request.
async function withInlineImages(html, attachments) {
  if (!/\bcid:/i.test(html)) return html;
  const byCid = new Map();
  for (const a of attachments || []) {
    const cid = String(a.contentId || '').trim().replace(/^<|>$/g, '').toLowerCase();
    if (cid && /^image\//i.test(a.contentType || '') && !(a.sizeBytes > kMaxInlineImageBytes)) byCid.set(cid, a);
  }
  if (byCid.size === 0) return html;
  const wanted = new Set();
  for (const m of html.matchAll(kCidReference)) {
    let cid = m[1];
    try { cid = decodeURIComponent(cid); } catch { /* kept as written */ }
    if (byCid.has(cid.toLowerCase())) wanted.add(cid.toLowerCase());
  }
  const urls = new Map();
  await Promise.all([...wanted].map(async (cid) => {
    try {
      const got = await call('get_attachment_base64', { attachmentId: byCid.get(cid).id });
      const type = /^image\/[\w.+-]+$/i.test(got.contentType || '') ? got.contentType : byCid.get(cid).contentType;
      if (/^[A-Za-z0-9+/=\s]*$/.test(got.base64)) urls.set(cid, `data:${type};base64,${got.base64.replace(/\s+/g, '')}`);
    } catch {
      // An inline part that cannot be read stays a broken image.
    }
  }));
  return html.replace(kCidReference, (whole, ref) => {
    let cid = ref;
    try { cid = decodeURIComponent(cid); } catch { /* kept as written */ }
    return urls.get(cid.toLowerCase()) || whole;
  });
}

function addressLine(label, value) {
  if (!value || (Array.isArray(value) && value.length === 0)) return null;
  const text = Array.isArray(value) ? value.join(', ') : String(value);
  return h('div', { class: 'cv-hdr' }, h('span', { class: 'cv-hdr-label' }, label + ':'), ' ', text);
}

function htmlFrame(html, allowRemote) {
  const images = allowRemote ? 'data: https:' : 'data:';
  const policy = `default-src 'none'; style-src 'unsafe-inline'; img-src ${images}; font-src data:`;
  const frame = h('iframe', {
    class: 'cv-body-html',
    // No scripts, no access to this page; links open outside the frame.
    sandbox: 'allow-popups allow-popups-to-escape-sandbox',
    referrerpolicy: 'no-referrer',
    title: t('body'),
  });
  frame.srcdoc = '<!doctype html><meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="${policy}">` +
    '<base target="_blank">' + html;
  return frame;
}

async function openAttachment(a, where) {
  try {
    const got = await call('get_attachment_base64', { attachmentId: a.id });
    const bytes = Uint8Array.from(atob(got.base64), (c) => c.charCodeAt(0));
    const url = URL.createObjectURL(new Blob([bytes], { type: got.contentType || 'application/octet-stream' }));
    const link = h('a', { href: url, download: got.fileName || a.fileName });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  } catch (e) {
    where.append(errorLine(e));
  }
}

async function saveAttachment(a, where) {
  try {
    await call('pick_and_save_attachment', { attachmentId: a.id, suggestedName: a.fileName });
  } catch (e) {
    where.append(errorLine(e));
  }
}

// A certificates-only S/MIME part (.p7c) carries the sender's certificate for encrypting to
// them; it is offered for the key store instead of being shown as a signature.
function isCertificates(a) {
  return /pkcs7-(mime|certificates)/i.test(a.contentType || '') || /\.p7c$/i.test(a.fileName || '');
}

async function importCertificates(a, where) {
  try {
    const got = await call('get_attachment_base64', { attachmentId: a.id });
    const key = await call('crypto_import_smime_cert', { pemOrBase64: got.base64 });
    where.append(h('p', { class: 'cv-ok', 'data-imported-cert': key.fingerprint || '' },
      t('keys.imported', { key: `${key.displayName ? key.displayName + ' ' : ''}<${key.email}>` })));
  } catch (e) {
    where.append(errorLine(e));
  }
}

// Attachments of mail on our server can go straight into the account's personal files.
let accountsAsked = null;
async function onServerAccount(accountId) {
  accountsAsked = accountsAsked || call('list_accounts').catch(() => []);
  const accounts = await accountsAsked;
  return accounts.some((a) => a.id === accountId && a.kind === 'corvane');
}

async function saveToCloud(a, where) {
  try {
    const name = await call('save_attachment_to_cloud_files', { attachmentId: a.id });
    where.append(h('p', { class: 'cv-ok' }, t('cloud.savedToCloud', { name })));
  } catch (e) {
    where.append(errorLine(e));
  }
}

// The sender's photo from the address book (main window only; other windows get none).
let photosAsked = null;
let photosAt = 0;
async function senderPhoto(address) {
  if (!photosAsked || Date.now() - photosAt > 60000) {
    photosAt = Date.now();
    photosAsked = call('list_contact_photo_map').catch(() => ({}));
  }
  const photos = await photosAsked;
  const url = photos[String(address || '').trim().toLowerCase()];
  return typeof url === 'string' && /^data:image\/(png|jpeg|webp|gif);base64,/.test(url) ? url : null;
}

// Renders `detail` into `container`. actions: the buttons to show, each {label, run}.
export function renderMessage(container, detail, { blockRemoteImages = true, actions = [] } = {}) {
  const s = detail.summary;
  const status = h('div', { class: 'cv-detail-status' });
  const bar = h('div', { class: 'cv-actions' }, actions.map((a) => h('button', {
    type: 'button',
    'data-action': a.id,
    onclick: async () => {
      status.replaceChildren();
      try {
        await a.run();
      } catch (e) {
        status.append(errorLine(e));
      }
    },
  }, a.label)));

  const body = h('div', { class: 'cv-body' });
  const html = detail.htmlBody || '';
  const block = blockRemoteImages || detail.crypto?.blockRemoteImages === true;
  // The inline images are read once, before the frame is first built.
  let inlined = null;
  const showBody = async (allowRemote) => {
    if (html.trim()) {
      inlined = inlined || withInlineImages(html, detail.attachments);
      const shown = await inlined;
      const parts = [];
      if (!allowRemote && kRemoteImage.test(html)) {
        parts.push(h('p', { class: 'cv-notice' }, t('remoteImagesBlocked'), ' ',
          h('button', { type: 'button', onclick: () => showBody(true) }, t('showImages'))));
      } else if (allowRemote && kPlainHttpImage.test(html)) {
        parts.push(h('p', { class: 'cv-notice', 'data-plain-http-images': '' }, t('plainHttpImages')));
      }
      parts.push(htmlFrame(shown, allowRemote));
      clear(body, parts);
    } else {
      clear(body, h('pre', { class: 'cv-body-text' }, detail.textBody || ''));
    }
  };
  showBody(!block);

  const visible = (detail.attachments || []).filter((a) => !a.isInline);
  const attachments = visible.length === 0 ? null : h('section', { class: 'cv-attachments' },
    h('h3', {}, t('attachments')),
    h('ul', {}, visible.map((a) => h('li', { 'data-attachment-id': a.id },
      h('span', { class: 'cv-att-name' }, a.fileName || '?'), ' ',
      h('span', { class: 'cv-muted' }, formatSize(a.sizeBytes)), ' ',
      h('button', { type: 'button', onclick: () => openAttachment(a, status) }, t('open')), ' ',
      h('button', { type: 'button', onclick: () => saveAttachment(a, status) }, t('save')),
      // The key store is the main window's.
      isCertificates(a) && windowLabel() === 'main'
        ? [' ', h('button', { type: 'button', 'data-action': 'import-certificate', onclick: () => importCertificates(a, status) }, t('keys.importCert'))]
        : null))));
  if (attachments) {
    onServerAccount(s.accountId).then((yes) => {
      if (!yes) return;
      for (const li of attachments.querySelectorAll('li[data-attachment-id]')) {
        const a = visible.find((x) => x.id === li.dataset.attachmentId);
        li.append(' ', h('button', { type: 'button', class: 'cv-att-cloud', onclick: () => saveToCloud(a, status) }, t('cloud.saveToCloud')));
      }
    });
  }

  const photo = h('span', { class: 'cv-sender-photo' });
  if (windowLabel() === 'main') {
    senderPhoto(s.fromAddr).then((url) => { if (url) photo.append(h('img', { class: 'cv-avatar', src: url, alt: '' })); });
  }
  clear(container,
    h('h2', { class: 'cv-subject' }, s.subject || t('noSubject')),
    photo,
    h('div', { class: 'cv-headers' },
      addressLine(t('from'), s.fromName ? `${s.fromName} <${s.fromAddr}>` : s.fromAddr),
      addressLine(t('to'), s.toAddrs),
      addressLine(t('cc'), detail.ccAddrs),
      addressLine(t('date'), formatDate(s.receivedAtUtc)),
      (s.labels || []).length
        ? h('div', { class: 'cv-hdr cv-detail-labels', id: 'detail-labels' }, h('span', { class: 'cv-hdr-label' }, t('mt.labels') + ':'), ' ',
          s.labels.map((l) => [h('span', { class: 'cv-label' }, l), ' ']))
        : null),
    securitySection(detail), bar, status, body, attachments);
}
