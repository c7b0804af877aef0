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
