// Diagnostics, updates and settings in a real browser: the preview of the report, its
// export through the program's save dialog, the ticket form's hint not to type secrets, an interface error recorded in the error log,
// the update page before any check, and the settings dialog with every field of the
// settings record and the wallpaper.
// Usage: node diagnostics_page.mjs <program>
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Session, fail, expectText } from './harness.mjs';

const [program] = process.argv.slice(2);
const session = new Session('diagnostics');
// A 1x1 PNG.
const kPng = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

await session.run(async () => {
  const page = await session.start(program);

  // An error of the page lands in the error log and is counted in the report.
  await page.evaluate(async () => {
    const { call } = await import('/assets/bridge.js');
    await call('diag_record_frontend_error', { source: 'test', message: 'Ein Testfehler', detail: null });
  });

  await page.click('#nav-diagnostics');
  // Each check waits for the text it then asserts: the page draws its parts as their
  // answers arrive.
  await expectText(page, '#system-info', /1\.2\.17/, 'the system facts');
  await expectText(page, '#diag-summary', '1 Oberflächenfehler protokolliert, 0 Absturzberichte offen.', 'the summary');
  await expectText(page, '#diag-preview', /Ein Testfehler/, 'the preview (with the recorded error)');
  await expectText(page, '#diag-crashes .cv-muted', 'Keine Absturzberichte offen.', 'the crash reports of a fresh home');
  // The ticket form asks not to type secrets (and the program cleans what it sends).
  await expectText(page, '#support-form #support-no-secrets', 'Bitte geben Sie keine Passwörter, Schlüssel oder Zugangsdaten ein. Was wie Zugangsdaten aussieht, wird vor dem Senden entfernt.', 'the ticket form hint');

  // Export through the save dialog.
  const target = join(session.home, 'diagnose.txt');
  await page.click('#diag-export');
  await Session.answerDialog(page, target);
  await expectText(page, '#diag-status', /^Der Bericht wurde gespeichert/, 'the export');
  if (!existsSync(target)) fail('no report file at ' + target);
  else if (!readFileSync(target, 'utf8').includes('Ein Testfehler')) fail('the saved report lacks the recorded error');

  // A cancelled save dialog says nothing and writes nothing.
  await page.click('#diag-refresh');
  await page.click('#diag-export');
  await page.waitForSelector('dialog.cv-modal textarea[name="paths"]');
  await page.$$eval('dialog.cv-modal footer button', (els) => els.find((b) => !b.dataset.action).click());
  // The export is over once its button is offered again.
  await page.waitForFunction(() => document.querySelector('#diag-export')?.disabled === false);
  if (await page.$('#diag-status .cv-error, #diag-status .cv-ok')) fail('a cancelled export shows ' + await Session.text(page, '#diag-status'));

  // The update page before any check.
  await page.click('#nav-updates');
  await expectText(page, '#update-body', 'Noch nicht geprüft.', 'the update page');

  // Settings: every field, and the wallpaper through the open dialog.
  await page.click('#nav-mail');
  await page.click('#settings');
  await page.waitForSelector('#settings-form');
  const fields = await page.$$eval('#settings-form [name]', (els) => els.map((e) => e.name));
  for (const want of ['language', 'theme', 'accent', 'density', 'blockRemoteImages', 'syncIntervalSecs', 'desktopNotifications',
    'minimizeToTray', 'offlineMode', 'autoLockMinutes', 'autoCheckUpdates']) {
    if (!fields.includes(want)) fail('the settings lack ' + want);
  }
  const png = join(session.home, 'wall.png');
  writeFileSync(png, kPng);
  await page.click('#wallpaper-pick');
  await Session.answerDialog(page, png);
  await page.waitForSelector('#wallpaper-status .cv-ok, #wallpaper-status .cv-error', { timeout: 90000 });
  if (!(await page.evaluate(() => document.documentElement.classList.contains('cv-has-wallpaper')))) fail('the wallpaper is not shown: ' + await Session.text(page, '#wallpaper-status'));
  await page.select('#settings-form select[name="accent"]', 'green');
  await page.select('#settings-form select[name="density"]', 'compact');
  await page.select('#settings-form select[name="language"]', 'en');
  await page.$eval('#settings-form input[name="syncIntervalSecs"]', (e) => { e.value = '-3'; });
  await page.click('dialog.cv-modal button[data-action="save"]');
  await expectText(page, '#settings-form .cv-error', 'Synchronisationsintervall (Sekunden): bitte eine ganze Zahl ab 0 eingeben.', 'a negative interval');
  await page.$eval('#settings-form input[name="syncIntervalSecs"]', (e) => { e.value = '120'; });
  // Enter in a field of the dialog saves it as the button does.
  await page.focus('#settings-form input[name="syncIntervalSecs"]');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.querySelector('#settings-form'), { timeout: 90000 });
  await page.waitForFunction(() => document.getElementById('status')?.textContent === 'Ready.', { timeout: 90000 });
  const look = await page.evaluate(() => ({ accent: document.documentElement.dataset.accent, density: document.documentElement.dataset.density, lang: document.documentElement.lang }));
  if (look.accent !== 'green' || look.density !== 'compact' || look.lang !== 'en') fail('after saving the page shows ' + JSON.stringify(look));
  const stored = await page.evaluate(async () => {
    const { call } = await import('/assets/bridge.js');
    return call('get_settings');
  });
  if (stored.accent !== 'green' || stored.syncIntervalSecs !== 120 || JSON.parse(stored.uiPrefsJson).density !== 'compact') fail('stored settings: ' + JSON.stringify(stored));
  // The areas are in English now.
  await expectText(page, '#nav-diagnostics', 'Diagnostics', 'the navigation in English');

  // The wallpaper can be removed again.
  await page.click('#settings');
  await page.waitForSelector('#wallpaper-clear');
  await page.click('#wallpaper-clear');
  await page.waitForFunction(() => !document.documentElement.classList.contains('cv-has-wallpaper'), { timeout: 90000 });
  await page.click('dialog.cv-modal footer button:not([data-action])');
  session.checkProblems();
});
