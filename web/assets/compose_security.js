// The compose window's signing and encryption choices, with the key state of the sender
// and of every recipient, and a Web Key Directory lookup for recipients without a key.
import { call } from './bridge.js';
import { h, t, clear, errorLine } from './ui.js';

function split(text) {
  return text.split(/[,;\n]/).map((a) => a.trim()).filter(Boolean);
}

// `senderEmail()` gives the chosen account's address, `recipientInputs` the To, Cc and Bcc
// inputs. Returns { element, options(), refresh() }.
export function composeSecurity(senderEmail, recipientInputs) {
  const sign = h('input', { type: 'checkbox', name: 'sign' });
  const encrypt = h('input', { type: 'checkbox', name: 'encrypt' });
  const method = h('select', { name: 'cryptoMethod' }, ['auto', 'openpgp', 'smime'].map((m) => h('option', { value: m }, t('sec.method.' + m))));
  const keyState = h('div', { class: 'cv-key-state', id: 'compose-key-state', 'aria-live': 'polite' });
  let timer = null;
  let generation = 0;

  const badge = (ok, text, attrs = {}) => h('span', { class: 'cv-badge ' + (ok ? 'cv-badge-ok' : 'cv-badge-warn'), ...attrs }, text);

  // A stored key that cannot encrypt says why on its badge.
  const problem = (code) => (code ? { 'data-problem': code, title: t('sec.keyProblem.' + code) } : {});

  const refresh = async () => {
    const mine = ++generation;
    const from = senderEmail();
    const recipients = recipientInputs.flatMap((i) => split(i.value));
    if (!from) {
      keyState.replaceChildren();
      return;
    }
    let check;
    try {
      check = await call('crypto_check_recipients', { fromEmail: from, recipients });
    } catch (e) {
      if (mine === generation) clear(keyState, errorLine(e));
      return;
    }
    if (mine !== generation) return;
    clear(keyState,
      h('div', {}, t('sec.ownKeys'), ' ',
        badge(check.ownPgp, 'OpenPGP', { 'data-own': 'openpgp', 'data-has': String(check.ownPgp) }), ' ',
        badge(check.ownSmime, 'S/MIME', { 'data-own': 'smime', 'data-has': String(check.ownSmime) })),
      check.recipients.length ? h('ul', { class: 'cv-recipient-keys' }, check.recipients.map((r) => h('li', { 'data-recipient': r.email },
        r.email, ' ', badge(r.hasPgp, 'OpenPGP', problem(r.pgpProblem)), ' ', badge(r.hasSmime, 'S/MIME', problem(r.smimeProblem)), ' ',
        r.hasPgp ? null : h('button', { type: 'button', 'data-action': 'wkd', onclick: async (e) => {
          const button = e.currentTarget;
          button.disabled = true;
          try {
            await call('crypto_lookup_wkd', { email: r.email });
            await refresh();
          } catch (err) {
            button.disabled = false;
            button.after(errorLine(err));
          }
        } }, t('sec.lookupWkd'))))) : null,
      encrypt.checked && check.recipients.length && !(check.allPgp || check.allSmime)
        ? h('p', { class: 'cv-error', id: 'compose-key-warning' }, t('sec.missingRecipientKeys')) : null,
      sign.checked && !(check.ownPgp || check.ownSmime)
        ? h('p', { class: 'cv-error', id: 'compose-sign-warning' }, t('sec.missingOwnKey')) : null);
  };
  const soon = () => {
    clearTimeout(timer);
    timer = setTimeout(refresh, 300);
  };
  for (const input of recipientInputs) input.addEventListener('input', soon);
  sign.addEventListener('change', refresh);
  encrypt.addEventListener('change', refresh);

  const element = h('fieldset', { class: 'cv-compose-security', id: 'compose-security' },
    h('legend', {}, t('sec.protection')),
    h('label', {}, sign, ' ', t('sec.sign')), h('label', {}, encrypt, ' ', t('sec.encrypt')),
    h('label', {}, t('sec.method'), ' ', method), keyState);
  return {
    element,
    refresh,
    // The request's crypto member: null when neither signing nor encrypting is wanted.
    options: () => (sign.checked || encrypt.checked ? { sign: sign.checked, encrypt: encrypt.checked, method: method.value } : null),
  };
}
