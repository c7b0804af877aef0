// Every command of the command table is called by some page under web/, or has a one-line
// reason here why no page calls it. Fails on a command that no page calls and that has no
// reason, and on a reason for a command that a page calls by now or that the table no
// longer has (so the list stays true).
// Usage: node command_coverage.mjs <source folder>
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';

// Commands no page calls, each with its reason.
const kUncalled = {
  sync_unread_badge: 'the program counts unread mail and chat for the badge itself; a page knows only the mail it shows',
};

const root = process.argv[2];
const table = readFileSync(join(root, 'src/app/command_table.inc'), 'utf8');
const commands = [...table.matchAll(/^\s*\{"([a-z0-9_]+)",/gm)].map((m) => m[1]);

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}
const pages = files(join(root, 'web')).filter((p) => /\.(js|mjs|html)$/.test(p)).map((p) => readFileSync(p, 'utf8')).join('\n');
// A page calls a command by naming it as a quoted text.
const called = (name) => pages.includes(`'${name}'`) || pages.includes(`"${name}"`) || pages.includes('`' + name + '`');

const problems = [];
if (commands.length === 0) problems.push('no commands read from the command table');
for (const name of commands) {
  if (called(name)) continue;
  if (name in kUncalled) continue;
  problems.push(`no page calls ${name}, and it has no reason`);
}
for (const name of Object.keys(kUncalled)) {
  if (!commands.includes(name)) problems.push(`${name} is listed here but not in the command table`);
  else if (called(name)) problems.push(`${name} is listed here but a page calls it now`);
}
for (const [name, reason] of Object.entries(kUncalled)) {
  if (!reason || reason.includes('\n')) problems.push(`${name} needs a one-line reason`);
}

const uncalled = commands.filter((n) => !called(n));
console.log(`${commands.length} commands, ${commands.length - uncalled.length} called by pages`);
for (const name of uncalled) {
  console.log(`  not called: ${name}: ${kUncalled[name] || '(no reason)'}`);
}
for (const p of problems) console.error('FAIL: ' + p);
if (problems.length) process.exitCode = 1;
else console.log('ok');
