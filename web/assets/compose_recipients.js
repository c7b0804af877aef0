// Address suggestions for the recipient fields of a compose window, from the contacts of
// every account (without their photos). A suggestion completes the address being typed and
// keeps the ones before it.
import { call } from './bridge.js';
import { h } from './ui.js';

const kMaxSuggestions = 8;

export function suggestRecipients(input) {
  const list = h('datalist', { id: 'suggest-' + input.name });
  input.setAttribute('list', list.id);
  input.after(list);
  let timer = null;
  let asked = 0;
  input.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(async () => {
      const text = input.value;
      const cut = Math.max(text.lastIndexOf(','), text.lastIndexOf(';'));
      const before = cut >= 0 ? text.slice(0, cut + 1) + ' ' : '';
      const typed = text.slice(cut + 1).trim();
      if (typed.length < 2) return list.replaceChildren();
      const mine = ++asked;
      let found = [];
      try {
        found = await call('list_contacts_light', { query: typed });
      } catch {
        found = [];
      }
      if (mine !== asked) return null;
      const seen = new Set();
      const options = [];
      for (const c of found) {
        const email = String(c.email || '').trim();
        if (!email || seen.has(email.toLowerCase())) continue;
        seen.add(email.toLowerCase());
        const name = String(c.displayName || '').trim();
        options.push(h('option', { value: before + email }, name ? `${name} <${email}>` : email));
        if (options.length === kMaxSuggestions) break;
      }
      return list.replaceChildren(...options);
    }, 150);
  });
}
