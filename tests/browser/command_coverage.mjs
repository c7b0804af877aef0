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

// Calendar, contacts, tasks, notes, chat, cloud files and meetings: their pages are built
// on another branch at the same time. Remove this list once both are merged.
const kOtherHalfPending = [
  'list_events', 'save_event', 'delete_event',
  'list_contacts', 'list_contacts_light', 'list_contact_photo_map', 'save_contact', 'delete_contact', 'pick_contact_photo',
  'list_tasks', 'save_task', 'delete_task',
  'list_notes', 'save_note', 'delete_note',
  'pick_and_import_ics', 'pick_and_export_ics', 'pick_and_import_vcf', 'pick_and_export_vcf',
  'cv_api_request', 'cv_download_base64', 'cv_upload_bytes_base64', 'pick_and_download_space_file',
  'pick_and_upload_space_files', 'save_attachment_to_cloud_files', 'open_meeting_window',
  'cv_chat_total_unread', 'cv_chat_list_cached_channels', 'cv_chat_cache_channels',
  'cv_chat_list_cached_messages', 'cv_chat_cache_messages',
];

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
const pending = new Set(kOtherHalfPending);
for (const name of commands) {
  if (called(name)) continue;
  if (name in kUncalled || pending.has(name)) continue;
  problems.push(`no page calls ${name}, and it has no reason`);
}
for (const name of [...Object.keys(kUncalled), ...kOtherHalfPending]) {
  if (!commands.includes(name)) problems.push(`${name} is listed here but not in the command table`);
  else if (called(name)) problems.push(`${name} is listed here but a page calls it now`);
}
for (const [name, reason] of Object.entries(kUncalled)) {
  if (!reason || reason.includes('\n')) problems.push(`${name} needs a one-line reason`);
}

const uncalled = commands.filter((n) => !called(n));
console.log(`${commands.length} commands, ${commands.length - uncalled.length} called by pages`);
for (const name of uncalled) {
  console.log(`  not called: ${name}: ${kUncalled[name] || (pending.has(name) ? 'page on the other branch' : '(no reason)')}`);
}
for (const p of problems) console.error('FAIL: ' + p);
if (problems.length) process.exitCode = 1;
else console.log('ok');
