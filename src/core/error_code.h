// ErrorCode: the stable identity of an error, beside its kind and its worded texts.
//
// A caller that acts on one particular failure (resync after a changed UIDVALIDITY, keep a
// size refusal as it is, treat an existing mailbox as created) tests the code, never the
// text: texts are for people and may be reworded, codes are for code and stay. Most errors
// carry kNone; a code is given only where some caller tells that failure apart.
//
// The codes of all modules live in this one list, grouped by the module that sets them,
// so no two modules can pick the same value.
#pragma once

#include <cstdint>

namespace corvane {

enum class ErrorCode : std::uint16_t {
  kNone = 0,

  // core: a strict JSON read stopped at its bound on the number of values.
  kTooManyJsonValues = 10,

  // runtime: a task ended by an exception (runtime::kTaskAbnormalEnd).
  kTaskAbnormalEnd = 100,

  // platform: the file system refused to create an entry that already exists (EEXIST).
  kFileExists = 200,

  // net/imap: the mailbox's UIDVALIDITY is not the one the caller holds UIDs of.
  kImapUidValidityChanged = 300,
  // net/imap: a tagged NO/BAD with the response code [ALREADYEXISTS] or [NONEXISTENT].
  kImapAlreadyExists = 301,
  kImapNonexistent = 302,
  // net/imap: a FETCH literal stopped arriving (no bytes within its deadline).
  kImapLiteralTimeout = 303,

  // crypto: an ASCII-armored block whose CRC-24 line does not match its data.
  kArmorChecksumWrong = 400,

  // mail: the store's encryption state changed under a running batch.
  kEncryptionChanged = 500,
  // mail: an attachment download over its cap.
  kAttachmentTooLarge = 501,
  // mail: a reader had all it wanted and ended the stream early (never shown).
  kEnoughRead = 502,

  // updater: the feed answer is over its cap, or the update server answered non-2xx.
  kUpdateAnswerTooLarge = 600,
  kUpdateServerStatus = 601,
};

}  // namespace corvane
