// Local encryption in a real browser: the password rule refuses a weak password with the
// program's own text, enabling encrypts the store, locking shows the unlock form, a wrong
// password is refused, the right one opens the store again with the page as it was, and
// disabling returns to a plain store.
// Usage: node encryption_page.mjs <program>
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { Session, fail, expectText } from './harness.mjs';

const [program] = process.argv.slice(2);
const session = new Session('encryption');
const password = 'Korrekt-Pferd-42!';
// Whether the encrypted container file exists anywhere in the program's home.
const hasContainer = () => readdirSync(session.home, { recursive: true }).some((p) => String(p).endsWith('corvane-desktop.cvvfs'));

const submit = (page, formId, values) => Session.submit(page, formId, values);

// The text of the form's answer, once it shows one with its text.
async function formAnswer(page, formId, timeout = 120000) {
  const text = await page.waitForFunction((id) => document.querySelector(`#${id} .cv-error, #${id} .cv-ok`)?.textContent || false,
    { timeout }, formId);
  return text.jsonValue();
}

// Submits a request the program refuses, again when its answer went missing: a status
// event arriving just after the answer draws the page anew and empties the form, and
// asking again changes nothing.
async function refusalAnswer(page, formId, values) {
  for (let attempt = 1; ; attempt++) {
    await submit(page, formId, values);
    try {
      return await formAnswer(page, formId, 30000);
    } catch (e) {
      if (attempt === 4) throw e;
    }
  }
}

const stateShown = (page) => page.$eval('#encryption-status [data-state]', (e) => e.dataset.state).catch(() => null);

await session.run(async () => {
  const page = await session.start(program);
  await page.click('#nav-encryption');
  await page.waitForSelector('#encryption-enable');
  await page.waitForFunction(() => document.querySelector('#encryption-status [data-state]'))
    .catch(() => {});
  if (await stateShown(page) !== 'off') fail('the store is not shown as plain at the start');
  await expectText(page, '#password-policy', /12/, 'the password rule');

  const cases = [
    { name: 'too short', password: 'Kurz-1a', want: 'Das Passwort muss mindestens 12 Zeichen lang sein.' },
    { name: 'no special character', password: 'Abcdefghijk12', want: 'Das Passwort muss Groß- und Kleinbuchstaben, mindestens eine Ziffer und ein Sonderzeichen enthalten.' },
    { name: 'repeated differently', password: password, confirm: password + 'x', want: 'Die beiden Passwörter stimmen nicht überein.' },
  ];
  for (const c of cases) {
    const got = await refusalAnswer(page, 'encryption-enable', { password: c.password, confirm: c.confirm ?? c.password });
    if (got !== c.want) fail(`${c.name}: ${got}`);
  }
  if (hasContainer()) fail('a refused password left an encrypted container');

  await submit(page, 'encryption-enable', { password, confirm: password });
  await page.waitForFunction(() => document.querySelector('#encryption-status [data-state="on"]'), { timeout: 180000 });
  if (!hasContainer()) fail('no encrypted container after enabling');
  if (!(await page.$('#lock:not([hidden])'))) fail('the header offers no lock');

  // Lock: the unlock form replaces the page.
  await page.click('#encryption-lock');
  await page.waitForSelector('.cv-unlock input[name="password"]', { timeout: 120000 });
  await page.type('.cv-unlock input[name="password"]', 'Falsch-Passwort-1!');
  await page.click('.cv-unlock button[type="submit"]');
  await expectText(page, '.cv-unlock .cv-error', /\S/, 'the answer to a wrong password', 120000);
  await page.$eval('.cv-unlock input[name="password"]', (e) => { e.value = ''; });
  await page.type('.cv-unlock input[name="password"]', password);
  // Every drawing of the encryption page from here on is counted.
  await page.evaluate(() => {
    window.__encryptionDraws = 0;
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) {
          if (n.nodeType === 1 && (n.id === 'encryption-page' || n.querySelector('#encryption-page'))) window.__encryptionDraws += 1;
        }
      }
    }).observe(document.body, { childList: true, subtree: true });
  });
  await page.click('.cv-unlock button[type="submit"]');
  // Unlocked: the encryption page is back, showing the store as on.
  await page.waitForFunction(() => document.querySelector('#encryption-status [data-state="on"]') && document.getElementById('status')?.textContent === 'Bereit.', { timeout: 180000 });
  // The unlock's events came before the demo account's: once that account is shown, every
  // drawing they caused has begun, and the status line tells when it is done.
  await page.evaluate(async () => {
    const { call } = await import('/assets/bridge.js');
    await call('seed_demo');
  });
  await page.waitForFunction(() => document.querySelector('.cv-account') && document.querySelector('#encryption-status [data-state="on"]') &&
    document.getElementById('status')?.textContent === 'Bereit.', { timeout: 180000 });
  const draws = await page.evaluate(() => window.__encryptionDraws);
  if (draws !== 1) fail(`the encryption page was drawn ${draws} times after the unlock`);

  // Auto-lock minutes are kept with the settings.
  await submit(page, 'encryption-autolock', { autoLockMinutes: '7' });
  await page.waitForFunction(() => document.querySelector('#encryption-status')?.textContent.includes('nach 7 Minuten'), { timeout: 90000 });

  // Disable with a wrong password first, then the right one.
  const refused = await refusalAnswer(page, 'encryption-disable', { currentPassword: 'Falsch-Passwort-1!' });
  if (!refused || refused === 'Die lokale Verschlüsselung ist ausgeschaltet.') fail('disabling with a wrong password reads ' + refused);
  await submit(page, 'encryption-disable', { currentPassword: password });
  await page.waitForFunction(() => document.querySelector('#encryption-status [data-state="off"]'), { timeout: 180000 });
  if (hasContainer()) fail('the encrypted container stays after disabling');
  session.checkProblems();
});
