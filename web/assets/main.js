import { call, listen } from './bridge.js';

const status = document.getElementById('status');
call('get_settings').then(
  (s) => { status.textContent = s.language === 'de' ? 'Bereit.' : 'Ready.'; },
  (e) => { status.textContent = e.message; });
listen((m) => {
  if (m.shell === 'window-opened') window.open(m.url, m.label);
});
