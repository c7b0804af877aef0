// The PST archive page in a real browser: open a real archive through the program's open
// dialog, walk its folders, search a folder, read an item and save its attachment through
// the save dialog, copy a folder into the demo account with its progress, and close the
// archive again.
// Usage: node pst_page.mjs <program> <archive.pst>
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Session, fail, expectText, tap } from './harness.mjs';

const [program, archivePath] = process.argv.slice(2);
const session = new Session('pst');
const itemTitles = (page) => page.$$eval('#pst-items .cv-msg-subject', (els) => els.map((e) => e.textContent.replace(/^[✓★📎 ]+/u, '')));
const clickFolder = (page, name) => page.$$eval('#pst-folders .cv-folder', (els, n) => {
  const el = els.find((e) => e.querySelector('.cv-folder-name').textContent === n);
  if (!el) throw new Error('no folder ' + n + ' among ' + els.map((e) => e.textContent).join(', '));
  el.click();
}, name);

await session.run(async () => {
  const page = await session.start(program);
  // The demo account is the target of the migration below.
  await tap(page, '#seed-demo');
  await page.waitForSelector('.cv-account[data-account-id]');
  await page.click('#nav-pst');
  await page.waitForSelector('#pst-open');
  // The list of open archives fills in once the program has answered.
  await expectText(page, '#pst-archives', 'Kein Archiv geöffnet.', 'the list of open archives at the start');

  // Open the archive: the program asks for the file with its dialog.
  await page.click('#pst-open');
  await Session.answerDialog(page, archivePath);
  await page.waitForSelector('#pst-archives [data-archive-id]', { timeout: 90000 });
  await page.waitForSelector('#pst-folders .cv-folder', { timeout: 90000 });

  // A folder with two messages: both listed, with their senders.
  await clickFolder(page, 'FolderWithMessagesWithAttachments');
  await page.waitForFunction(() => document.querySelectorAll('#pst-items [data-item-nid]').length === 2, { timeout: 90000 });
  const titles = await itemTitles(page);
  for (const want of ['TestWithTextFileAttachment', 'TestWithEmbeddedMessage']) {
    if (!titles.includes(want)) fail(`item ${want} missing from ${JSON.stringify(titles)}`);
  }
  await expectText(page, '#pst-range', 'Elemente 1–2 von 2', 'the pager');

  // Read an item: its title, sender and attachment.
  await page.$$eval('#pst-items [data-item-nid]', (els) => els.find((e) => e.textContent.includes('TestWithTextFileAttachment')).click());
  await page.waitForFunction(() => document.querySelector('#pst-item .cv-subject')?.textContent === 'TestWithTextFileAttachment', { timeout: 90000 });
  await expectText(page, '#pst-item .cv-headers', /user1/, 'the item headers');
  await expectText(page, '#pst-item [data-attach-index] .cv-att-name', /\S/, 'the attachment name');

  // Save it through the save dialog.
  const target = join(session.home, 'saved-attachment');
  await page.click('#pst-item [data-attach-index] button');
  await Session.answerDialog(page, target);
  await page.waitForFunction(() => document.querySelector('#pst-item .cv-ok, #pst-item .cv-error'), { timeout: 90000 });
  if (await page.$('#pst-item .cv-error')) fail('saving reads ' + await Session.text(page, '#pst-item .cv-error'));
  else await expectText(page, '#pst-item .cv-ok', 'Gespeichert unter ' + target, 'saving');
  if (!existsSync(target) || readFileSync(target).length === 0) fail('no attachment file at ' + target);

  // Search within a folder.
  await clickFolder(page, 'FolderWithSampleMessages');
  await page.waitForFunction(() => document.querySelectorAll('#pst-items [data-item-nid]').length >= 2, { timeout: 90000 });
  await page.type('#pst-search input[name="pstQuery"]', 'Yellow');
  await page.click('#pst-search button[type="submit"]');
  // The search's answer is drawn once the list no longer holds the folder's other items.
  await page.waitForFunction(() => document.querySelectorAll('#pst-items [data-item-nid]').length === 1, { timeout: 90000 })
    .catch(async () => fail('the search found ' + JSON.stringify(await itemTitles(page))));
  const found = await itemTitles(page);
  if (found.length !== 1 || found[0] !== 'TestWithYellowAndGreenCategories') fail('the search found ' + JSON.stringify(found));

  // An item that is gone: the program's own text, as sent.
  const gone = await page.evaluate(async () => {
    const { call } = await import('/assets/bridge.js');
    return call('pst_get_item_detail', { archiveId: document.querySelector('[data-archive-id]').dataset.archiveId, itemNid: 4294967295 }).then(() => 'no error', (e) => e.message);
  });
  if (gone !== 'PST-Element 0xFFFFFFFF nicht gefunden.') fail('a missing item reads ' + gone);

  // The migration panel offers no transfer without a target account.
  if (!(await page.$eval('#pst-migrate-folder', (b) => b.disabled))) fail('a folder transfer is offered without an account');

  // Copy the searched folder into the demo account. The bar and the counts follow the
  // program's progress events and Cancel is offered while the command runs; the end says
  // how many items were copied. The program answers within milliseconds here, so the
  // page's fetch holds the command's answer back until the running page has been looked at.
  await page.evaluate(() => {
    const original = window.fetch;
    window.__held = { release: null };
    window.fetch = async (input, init) => {
      if (!String(input).includes('/ipc/pst_migrate_folder_tree')) return original(input, init);
      const answer = await original(input, init);
      const text = await answer.text();
      await new Promise((resolve) => { window.__held.release = resolve; });
      return new Response(text, { status: answer.status, headers: { 'Content-Type': 'application/json' } });
    };
  });
  await page.$eval('#pst-migration select[name="targetAccountId"]', (s) => {
    s.value = [...s.options].find((o) => o.value).value;
    s.dispatchEvent(new Event('change'));
  });
  await page.waitForFunction(() => !document.querySelector('#pst-migrate-folder').disabled);
  await page.click('#pst-migrate-folder');
  await page.waitForFunction(() => window.__held.release, { timeout: 90000 });
  await page.waitForSelector('#pst-progress [data-phase="done"]', { timeout: 90000 });
  const shown = await page.$eval('#pst-progress', (e) => ({ text: e.querySelector('[data-phase]').textContent, bar: e.querySelector('progress')?.value }));
  const of = / (\d+) von (\d+)$/.exec(shown.text);
  if (!of || of[1] !== of[2] || Number(of[2]) < 2) fail('the progress reads ' + shown.text);
  if (shown.bar !== 100) fail('the bar stands at ' + shown.bar);
  const copied = Number(of[2]);
  await expectText(page, '#pst-counts', `${copied} E-Mails, 0 Kontakte, 0 Termine, 0 Aufgaben, 0 Notizen; 0 übersprungen, 0 Fehler`, 'the counts');
  if (await page.$eval('#pst-cancel', (b) => b.hidden || b.disabled)) fail('no cancel while the transfer runs');
  if (!(await page.$eval('#pst-migrate-folder', (b) => b.disabled))) fail('a second transfer is offered while one runs');
  await page.evaluate(() => window.__held.release());
  const summary = `Die Übertragung ist abgeschlossen: ${copied} Elemente übertragen.`;
  await expectText(page, '#pst-summary', summary, 'the summary');
  await page.waitForFunction(() => document.querySelector('#pst-cancel').hidden && !document.querySelector('#pst-resume').hidden);
  // Away and back: the page shows how the transfer ended.
  await page.click('#nav-mail');
  await page.click('#nav-pst');
  await expectText(page, '#pst-summary', summary, 'the summary after a return');
  await page.waitForSelector('#pst-progress [data-phase="done"]');

  // Close the archive.
  await tap(page, '#pst-archives button[data-action="close-archive"]');
  await page.waitForFunction(() => document.querySelector('#pst-archives')?.textContent === 'Kein Archiv geöffnet.', { timeout: 90000 });

  // The mail view is one click away and the area stays chosen across a redraw.
  await page.click('#nav-mail');
  await page.waitForFunction(() => !document.querySelector('.cv-main').hidden && document.querySelector('#area').hidden);
  session.checkProblems();
});
