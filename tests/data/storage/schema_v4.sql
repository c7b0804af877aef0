-- A database as an older version of the program left it (user_version 4): bodies still in
-- `messages`, labels only in `labels_json`, the older content-backed full-text table, and
-- tables that lack the columns added since.
PRAGMA user_version = 4;

CREATE TABLE accounts (
  id TEXT PRIMARY KEY, kind TEXT NOT NULL, display_name TEXT NOT NULL, email TEXT NOT NULL,
  server_url TEXT, imap_host TEXT, imap_port INTEGER, imap_tls TEXT, smtp_host TEXT,
  smtp_port INTEGER, smtp_tls TEXT, username TEXT, caldav_url TEXT, carddav_url TEXT,
  color TEXT NOT NULL DEFAULT '#2563EB', enabled INTEGER NOT NULL DEFAULT 1,
  last_sync_utc TEXT, last_error TEXT);
CREATE TABLE folders (
  id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  remote_id TEXT NOT NULL, name TEXT NOT NULL, special_use TEXT NOT NULL DEFAULT 'custom',
  sort_order INTEGER NOT NULL DEFAULT 50, UNIQUE(account_id, remote_id));
CREATE TABLE messages (
  id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  folder_id TEXT NOT NULL REFERENCES folders(id) ON DELETE CASCADE, remote_uid TEXT NOT NULL,
  message_id_header TEXT NOT NULL DEFAULT '', subject TEXT NOT NULL DEFAULT '',
  from_name TEXT NOT NULL DEFAULT '', from_addr TEXT NOT NULL DEFAULT '',
  to_addrs TEXT NOT NULL DEFAULT '', cc_addrs TEXT NOT NULL DEFAULT '',
  reply_to TEXT NOT NULL DEFAULT '', in_reply_to TEXT NOT NULL DEFAULT '',
  snippet TEXT NOT NULL DEFAULT '', text_body TEXT NOT NULL DEFAULT '',
  html_body TEXT NOT NULL DEFAULT '', raw_headers TEXT NOT NULL DEFAULT '',
  auth_badges_json TEXT NOT NULL DEFAULT '{}', zugferd_json TEXT,
  labels_json TEXT NOT NULL DEFAULT '[]', received_at_utc TEXT NOT NULL,
  is_read INTEGER NOT NULL DEFAULT 0, is_flagged INTEGER NOT NULL DEFAULT 0,
  has_attachments INTEGER NOT NULL DEFAULT 0, has_zugferd INTEGER NOT NULL DEFAULT 0,
  size_bytes INTEGER NOT NULL DEFAULT 0, UNIQUE(account_id, folder_id, remote_uid));
CREATE TABLE attachments (
  id TEXT PRIMARY KEY, message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  file_name TEXT NOT NULL, content_type TEXT NOT NULL, size_bytes INTEGER NOT NULL,
  is_inline INTEGER NOT NULL DEFAULT 0, content_id TEXT, content BLOB NOT NULL);
CREATE TABLE outbox (
  id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  to_addrs TEXT NOT NULL, cc_addrs TEXT NOT NULL DEFAULT '', bcc_addrs TEXT NOT NULL DEFAULT '',
  subject TEXT NOT NULL DEFAULT '', html_body TEXT NOT NULL DEFAULT '',
  text_body TEXT NOT NULL DEFAULT '', in_reply_to TEXT,
  attachments_json TEXT NOT NULL DEFAULT '[]', created_at_utc TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0, last_error TEXT, status TEXT NOT NULL DEFAULT 'queued');
CREATE TABLE calendar_events (
  id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  remote_href TEXT, title TEXT NOT NULL, description TEXT NOT NULL DEFAULT '',
  location TEXT NOT NULL DEFAULT '', start_utc TEXT NOT NULL, end_utc TEXT NOT NULL,
  all_day INTEGER NOT NULL DEFAULT 0, color TEXT NOT NULL DEFAULT '#2563EB',
  calendar_slug TEXT, rrule TEXT);
CREATE TABLE contacts (
  id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  remote_href TEXT, display_name TEXT NOT NULL, email TEXT NOT NULL DEFAULT '',
  phone TEXT NOT NULL DEFAULT '', organization TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL DEFAULT '', notes TEXT NOT NULL DEFAULT '');
CREATE TABLE tasks (
  id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  title TEXT NOT NULL, notes TEXT NOT NULL DEFAULT '', due_date TEXT,
  priority TEXT NOT NULL DEFAULT 'normal', completed INTEGER NOT NULL DEFAULT 0,
  created_at_utc TEXT NOT NULL);
-- A bodies table that an interrupted run left with one entry; that entry must survive.
CREATE TABLE message_bodies (
  message_id TEXT PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  text_body TEXT NOT NULL DEFAULT '', html_body TEXT NOT NULL DEFAULT '',
  raw_headers TEXT NOT NULL DEFAULT '', auth_badges_json TEXT NOT NULL DEFAULT '{}',
  zugferd_json TEXT, crypto_info_json TEXT);
CREATE TABLE kv_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE VIRTUAL TABLE messages_fts_v2 USING fts5(subject, from_name, text_body);

INSERT INTO accounts (id, kind, display_name, email) VALUES ('acc1', 'imap_smtp', 'Anna', 'anna@example.org');
INSERT INTO folders (id, account_id, remote_id, name, special_use) VALUES ('f1', 'acc1', 'INBOX', 'Inbox', 'inbox');
INSERT INTO tasks (id, account_id, title, created_at_utc) VALUES ('t1', 'acc1', 'Pack', '2024-01-01T00:00:00+00:00');

-- m1: bodies in the row, labels with blanks, an empty label and a repeat.
INSERT INTO messages (id, account_id, folder_id, remote_uid, subject, from_name, from_addr,
  to_addrs, text_body, html_body, raw_headers, auth_badges_json, labels_json, received_at_utc,
  has_attachments)
VALUES ('m1', 'acc1', 'f1', '1', 'Quarterly report', 'Bernd', 'bernd@example.org',
  'anna@example.org', 'Numbers are up', '<p>Numbers are up</p>', 'Subject: Quarterly report',
  '{"spf":"pass"}', ' ["Work", "  Travel ", "", "Work"] ', '2024-03-01T09:00:00+00:00', 1);
-- m2: a label of 65 bytes after trimming, one of exactly 64, and no-break spaces around one.
INSERT INTO messages (id, account_id, folder_id, remote_uid, subject, text_body, labels_json,
  received_at_utc)
VALUES ('m2', 'acc1', 'f1', '2', 'Holiday', 'See you',
  '["' || printf('%.65c', 'x') || '", "' || printf('%.64c', 'y') || '", "' || char(160) || 'Privat' || char(12288) || '"]',
  '2024-03-02T09:00:00+00:00');
-- m3: labels text that is no array of strings is skipped; m4 and m5 are never read.
INSERT INTO messages (id, account_id, folder_id, remote_uid, subject, labels_json, received_at_utc)
VALUES ('m3', 'acc1', 'f1', '3', 'Broken labels', '["ok", 7]', '2024-03-03T09:00:00+00:00'),
       ('m4', 'acc1', 'f1', '4', 'Object labels', '{}', '2024-03-04T09:00:00+00:00'),
       ('m5', 'acc1', 'f1', '5', 'Trailing text', '["a"] x', '2024-03-05T09:00:00+00:00');

INSERT INTO message_bodies (message_id, text_body) VALUES ('m2', 'kept body');

INSERT INTO attachments (id, message_id, file_name, content_type, size_bytes, content)
VALUES ('a1', 'm1', 'a.pdf', 'application/pdf', 3, x'010203'),
       ('a2', 'm1', 'b.txt', 'text/plain', 2, x'6869');

INSERT INTO messages_fts_v2 (rowid, subject, from_name, text_body)
SELECT rowid, subject, from_name, text_body FROM messages;
