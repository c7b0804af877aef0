// The main page in a real browser: it loads without a console error or a policy
// violation, talks to the program, and an inline script without the page's nonce is
// blocked. Usage: node main_page.mjs <program>
import { Session, fail } from './harness.mjs';

const [program] = process.argv.slice(2);
const session = new Session('main');
await session.run(async () => {
  // Ready: the page asked the program for its settings under its token.
  const page = await session.start(program);
  if (page.url().includes('token=')) fail('the token stays in the address: ' + page.url());
  if (session.problems.length) fail('the main page reported: ' + session.problems.join('; '));

  // A status line longer than the bar (a synchronisation's folder line) keeps to one line
  // and leaves the bars where they are; the whole line is its title.
  const place = () => page.evaluate(() => {
    const r = document.getElementById('nav-keys').getBoundingClientRect();
    return { x: r.x, y: r.y, top: document.querySelector('.cv-top').getBoundingClientRect().height };
  });
  const before = await place();
  const title = await page.$eval('#status', (e) => e.title);
  if (title !== 'Bereit.') fail('the status line\'s title reads ' + JSON.stringify(title));
  await page.evaluate(() => {
    document.getElementById('status').textContent =
      'Synchronisiere ein-recht-langer-name@example.test: Synchronisiere ein-recht-langer-name@example.test ... Ordner 3 von 6: Archiv/2026/Projekte';
  });
  const after = await place();
  if (JSON.stringify(after) !== JSON.stringify(before)) {
    fail(`a long status line moved the bars: ${JSON.stringify(before)} -> ${JSON.stringify(after)}`);
  }

  // A script the page did not carry with its nonce does not run.
  session.problems.length = 0;
  await page.evaluate(() => {
    const s = document.createElement('script');
    s.textContent = 'window.__injected = true;';
    document.body.appendChild(s);
  });
  const ran = await page.evaluate(() => window.__injected === true);
  if (ran) fail('an inline script without the nonce ran');
  if (!session.problems.some((p) => p.includes('policy violation: script-src'))) {
    fail('no policy violation reported for the inline script: ' + session.problems.join('; '));
  }
});
