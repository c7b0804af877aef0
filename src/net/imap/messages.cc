/*
 * Marks, deletes, moves and looks up messages by UID over IMAP, on one mailbox at a time. UIDs and
 * flags pass a check before they are put into a command as plain text, while target names go
 * through imap_astring. The pool operations run a lambda on a session. Those that name a mailbox
 * to the pool compare no UIDVALIDITY; the others open it through select_checked, which can refuse
 * when the numbering has changed. Deleting means storing \Deleted first and expunging second, and
 * a move falls back to copy, mark, expunge. The new UID of a moved message comes from the server's
 * COPYUID answer, if it sends one.
 */
#include "net/imap/messages.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "core/ascii.h"

namespace corvane::net::imap {
namespace {

// ASCII digits only and independent of the locale; unlike std::isdigit it takes a negative char
// without undefined behaviour.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Expands a UID set ("4,7:9") into its numbers in order; empty when it is not one or is
// implausibly large.
std::vector<std::uint64_t> expand_uid_set(std::string_view set) {
  // "4,7:9" gives 4, 7, 8, 9. The order matters, because parse_copyuid pairs two expanded sets by
  // position. One malformed item, such as the empty one in "4,,7", empties the whole result, so a
  // partly read set is never paired.
  std::vector<std::uint64_t> out;
  auto number = [](std::string_view s, std::uint64_t* v) {
    // IMAP UIDs are 32-bit, so the largest, 4294967295, has 10 digits. The limit also keeps
    // std::stoull from throwing on overflow.
    if (s.empty() || s.size() > 10 || !std::all_of(s.begin(), s.end(), is_digit)) return false;
    *v = std::stoull(std::string(s));
    return true;
  };
  while (!set.empty()) {
    std::string_view item = set.substr(0, set.find(','));
    // The last item has no comma behind it, so item.size() + 1 would run one past the end;
    // std::min stops at what is left.
    set.remove_prefix(std::min(set.size(), item.size() + 1));
    std::uint64_t a = 0, b = 0;
    const auto colon = item.find(':');
    if (colon == std::string_view::npos) {
      if (!number(item, &a)) return {};
      out.push_back(a);
      continue;
    }
    if (!number(item.substr(0, colon), &a) || !number(item.substr(colon + 1), &b)) return {};
    // IMAP allows a range to be written either way round: "9:7" means the same as "7:9".
    if (a > b) std::swap(a, b);
    // A few characters can announce a huge range: "1:4000000000" would otherwise add four billion
    // entries to the vector. The width is tested before the loop adds anything.
    if (b - a > 100000 || out.size() + (b - a) > 100000) return {};
    for (std::uint64_t v = a; v <= b; ++v) out.push_back(v);
  }
  return out;
}

// Expunges the message: UID EXPUNGE with UIDPLUS, plain EXPUNGE otherwise. Its outcome is
// not examined: the message is flagged \Deleted already and a later expunge removes it.
void expunge(ImapSession& session, std::string_view uid) {
  if (session.has_capability("UIDPLUS")) {
    auto r = imap_command(session, "UID EXPUNGE " + std::string(uid));
    (void)r;
  } else {
    auto r = imap_command(session, "EXPUNGE");
    (void)r;
  }
}

// The place of the COPYUID code depends on the command: UID COPY reports it in the tagged
// completion, UID MOVE usually in an untagged OK before it. Nothing is returned when neither holds
// a pair for this UID; the move itself still counts as done.
std::optional<std::string> copyuid_in(const ImapResponse& response, std::string_view uid) {
  if (auto v = parse_copyuid(response.completion, uid)) return v;
  for (const auto& line : response.lines) {
    if (auto v = parse_copyuid(line.text(), uid)) return v;
  }
  return std::nullopt;
}

}  // namespace

// Callers append the UID to commands without quoting, so a value such as "7 +FLAGS" must be
// stopped here. Twenty digits is the length of the largest 64-bit number; the check is on the text
// and does not promise that the value fits.
Status check_imap_uid(std::string_view uid) {
  if (uid.empty() || uid.size() > 20 || !std::all_of(uid.begin(), uid.end(), is_digit)) {
    return Error::message("Ungültige IMAP-UID abgelehnt", ErrorKind::kLocal);
  }
  return ok_status();
}

// The comparison is exact, including case, since the flag goes into the STORE command as it
// stands. "\seen" or a keyword of another client is refused.
Status check_imap_flag(std::string_view flag) {
  for (std::string_view ok : {"\\Seen", "\\Flagged", "\\Deleted", "\\Answered"}) {
    if (flag == ok) return ok_status();
  }
  return Error::message("Ungültiges IMAP-Flag", ErrorKind::kLocal);
}

// Works on whatever mailbox the session has selected, so the caller must have opened the right
// one: the same UID names another message elsewhere.
Status imap_store_flags(ImapSession& session, std::string_view uid, std::string_view flag,
                        bool add) {
  CV_RETURN_IF_ERROR(check_imap_uid(uid));
  CV_RETURN_IF_ERROR(check_imap_flag(flag));
  std::string command = "UID STORE " + std::string(uid) +
                        (add ? " +FLAGS.SILENT (" : " -FLAGS.SILENT (") + std::string(flag) + ")";
  CV_ASSIGN_OR_RETURN(std::vector<std::string> lines, imap_command(session, command));
  (void)lines;  // .SILENT: the tagged OK is the whole answer
  return ok_status();
}

Status imap_delete_message(ImapSessionPool& pool, const ImapAccount& account,
                           std::string_view mailbox, std::string_view uid,
                           std::stop_token stop) {
  return pool.run(account, mailbox, [&](ImapSession& session) -> Status {
    CV_RETURN_IF_ERROR(check_imap_uid(uid));
    // EXPUNGE removes just what carries \Deleted, so the mark must come first. If storing it
    // fails, the lambda returns before anything is expunged.
    CV_RETURN_IF_ERROR(imap_store_flags(session, uid, "\\Deleted", true));
    expunge(session, uid);
    return ok_status();
  }, stop);
}

// Success with an empty optional means that the message was moved but the server did not tell its
// new UID.
Result<std::optional<std::string>> imap_move_message(ImapSessionPool& pool,
                                                     const ImapAccount& account,
                                                     std::string_view source,
                                                     std::string_view uid,
                                                     std::string_view target,
                                                     std::stop_token stop) {
  using Moved = Result<std::optional<std::string>>;
  return pool.run(account, source, [&](ImapSession& session) -> Moved {
    CV_RETURN_IF_ERROR(check_imap_uid(uid));
    CV_ASSIGN_OR_RETURN(ImapPart target_arg, imap_astring(target));
    const std::string uid_text(uid);
    auto moved = imap_command_parts(session, {{"UID MOVE " + uid_text + " ", false}, target_arg});
    if (moved.ok()) return copyuid_in(*moved, uid);
    // Servers without MOVE refuse it; whatever the reason, the copy route decides.
    CV_ASSIGN_OR_RETURN(ImapResponse copied,
                        imap_command_parts(session, {{"UID COPY " + uid_text + " ", false},
                                                     target_arg}));
    // The source is marked only once the copy has succeeded; a failed COPY returns above and
    // leaves the message where it was.
    CV_RETURN_IF_ERROR(imap_store_flags(session, uid, "\\Deleted", true));
    expunge(session, uid);
    return copyuid_in(copied, uid);
  }, stop);
}

namespace {

// SELECT on every call: only a fresh answer tells the mailbox's UIDVALIDITY.
Result<ImapSelectInfo> select_checked(ImapSession& session, std::string_view mailbox,
                                      std::optional<std::uint32_t> expected_validity) {
  // A failed SELECT leaves no mailbox open on the server, so the old name is forgotten beforehand
  // and the new one is recorded only after success. Otherwise later work on this session could
  // trust a mailbox that is no longer selected.
  session.selected_mailbox.reset();
  CV_ASSIGN_OR_RETURN(ImapSelectInfo info, imap_select(session, mailbox));
  session.selected_mailbox = std::string(mailbox);
  // The values are compared only when the caller expects one and the server sent one; if either is
  // missing, the mailbox is accepted. On a mismatch the stored UIDs may name other messages, so
  // callers stop before any STORE or MOVE. The mailbox is open by then, and selected_mailbox
  // rightly says so.
  if (expected_validity && info.uid_validity && *info.uid_validity != *expected_validity) {
    return Error::message(kUidValidityChangedText, ErrorKind::kRefused)
        .with_code(ErrorCode::kImapUidValidityChanged);
  }
  return info;
}

}  // namespace

// Goes by the error code, so the wording of the message can change without affecting callers.
bool is_uid_validity_changed(const Error& error) {
  return error.code() == ErrorCode::kImapUidValidityChanged;
}

Status imap_store_flags_checked(ImapSessionPool& pool, const ImapAccount& account,
                                std::string_view mailbox,
                                std::optional<std::uint32_t> expected_validity,
                                std::string_view uid, const UidFlagChange& change,
                                std::stop_token stop) {
  return pool.run(account, std::nullopt, [&](ImapSession& session) -> Status {
    CV_RETURN_IF_ERROR(select_checked(session, mailbox, expected_validity));
    // Three cases per flag: unset leaves it alone, true adds it, false removes it. The two flags
    // go out as separate commands, so a failure at \Flagged leaves a change to \Seen in place.
    if (change.seen) CV_RETURN_IF_ERROR(imap_store_flags(session, uid, "\\Seen", *change.seen));
    if (change.flagged) {
      CV_RETURN_IF_ERROR(imap_store_flags(session, uid, "\\Flagged", *change.flagged));
    }
    return ok_status();
  }, stop);
}

Status imap_delete_message_checked(ImapSessionPool& pool, const ImapAccount& account,
                                   std::string_view mailbox,
                                   std::optional<std::uint32_t> expected_validity,
                                   std::string_view uid, std::stop_token stop) {
  return pool.run(account, std::nullopt, [&](ImapSession& session) -> Status {
    // Checked before the SELECT, so that a malformed UID costs no exchange with the server.
    CV_RETURN_IF_ERROR(check_imap_uid(uid));
    CV_RETURN_IF_ERROR(select_checked(session, mailbox, expected_validity));
    CV_RETURN_IF_ERROR(imap_store_flags(session, uid, "\\Deleted", true));
    expunge(session, uid);
    return ok_status();
  }, stop);
}

Result<std::optional<std::string>> imap_move_message_checked(
    ImapSessionPool& pool, const ImapAccount& account, std::string_view source,
    std::optional<std::uint32_t> expected_validity, std::string_view uid,
    std::string_view target, std::stop_token stop) {
  using Moved = Result<std::optional<std::string>>;
  return pool.run(account, std::nullopt, [&](ImapSession& session) -> Moved {
    CV_RETURN_IF_ERROR(check_imap_uid(uid));
    CV_ASSIGN_OR_RETURN(ImapPart target_arg, imap_astring(target));
    CV_RETURN_IF_ERROR(select_checked(session, source, expected_validity));
    const std::string uid_text(uid);
    auto moved = imap_command_parts(session, {{"UID MOVE " + uid_text + " ", false}, target_arg});
    if (moved.ok()) return copyuid_in(*moved, uid);
    // Stricter than imap_move_message: the copy route follows a refusal only. After a lost answer,
    // for instance, the MOVE may already have been carried out, and the error is returned instead
    // of trying a COPY.
    if (moved.error().kind() != ErrorKind::kRefused) return std::move(moved).error();
    // A server without MOVE refuses it; the copy route decides.
    CV_ASSIGN_OR_RETURN(ImapResponse copied,
                        imap_command_parts(session, {{"UID COPY " + uid_text + " ", false},
                                                     target_arg}));
    CV_RETURN_IF_ERROR(imap_store_flags(session, uid, "\\Deleted", true));
    expunge(session, uid);
    return copyuid_in(copied, uid);
  }, stop);
}

namespace {

// The UIDs of the untagged SEARCH answers among `lines`, in order.
std::vector<std::string> search_result_uids(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    std::string_view rest = line;
    // The prefix includes the blank after the word, so a bare "* SEARCH", the answer for no match,
    // is skipped and adds nothing.
    if (rest.substr(0, 9) != "* SEARCH " && rest.substr(0, 9) != "* search ") continue;
    rest.remove_prefix(9);
    while (!rest.empty()) {
      std::size_t blank = rest.find_first_of(" \r\n");
      std::string_view word = rest.substr(0, blank);
      // Splitting at blanks and line ends leaves empty words: "4 9\r\n" gives "4", "9" and an
      // empty one between CR and LF. The UID check drops these along with anything else that is
      // not a number.
      if (check_imap_uid(word).ok()) out.emplace_back(word);
      if (blank == std::string_view::npos) break;
      rest.remove_prefix(blank + 1);
    }
  }
  return out;
}

}  // namespace

Result<std::optional<std::string>> imap_find_uid_by_message_id(ImapSessionPool& pool,
                                                               const ImapAccount& account,
                                                               std::string_view mailbox,
                                                               std::string_view message_id,
                                                               std::stop_token stop) {
  using Found = Result<std::optional<std::string>>;
  auto quoted = imap_quote(message_id);
  // An empty ID would match any message that has the header at all, and one that cannot be quoted
  // cannot be searched for. Both count as not found, without asking the server.
  if (!quoted.ok() || message_id.empty()) return std::optional<std::string>();
  return pool.run(account, std::nullopt, [&](ImapSession& session) -> Found {
    CV_RETURN_IF_ERROR(select_checked(session, mailbox, std::nullopt));
    CV_ASSIGN_OR_RETURN(std::vector<std::string> lines,
                        imap_command(session, "UID SEARCH HEADER Message-ID \"" + *quoted + "\""));
    std::vector<std::string> found = search_result_uids(lines);
    if (found.empty()) return std::optional<std::string>();
    // Several copies of a message can share one Message-ID; the last UID the server lists is
    // taken.
    return std::optional<std::string>(found.back());
  }, stop);
}

Result<bool> imap_uid_exists(ImapSession& session, std::string_view uid) {
  CV_RETURN_IF_ERROR(check_imap_uid(uid));
  CV_ASSIGN_OR_RETURN(std::vector<std::string> lines,
                      imap_command(session, "UID SEARCH UID " + std::string(uid)));
  std::vector<std::string> found = search_result_uids(lines);
  // An answer that does not name this very UID does not count, even if it lists others.
  return std::find(found.begin(), found.end(), uid) != found.end();
}

// {9, 4, 8, 7, 7} is sorted and freed of duplicates to 4, 7, 8, 9 and becomes "4,7:9". Both steps
// are needed, because a run grows only while the next number is exactly one higher. An empty list
// gives an empty string, which is no valid set for a command.
std::string imap_uid_set(std::vector<std::uint64_t> uids) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::string out;
  for (std::size_t i = 0; i < uids.size();) {
    std::size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(uids[i]);
    if (j > i) out += ':' + std::to_string(uids[j]);
    i = j + 1;
  }
  return out;
}

Result<std::vector<std::uint64_t>> imap_existing_uids(ImapSession& session,
                                                      const std::vector<std::uint64_t>& uids) {
  // Bounds the length of one command, which is greatest when no UIDs are adjacent. 12000 UIDs go
  // out as three searches of 5000, 5000 and 2000; an empty list sends none.
  constexpr std::size_t kPart = 5000;
  std::vector<std::uint64_t> out;
  for (std::size_t at = 0; at < uids.size(); at += kPart) {
    const std::vector<std::uint64_t> part(uids.begin() + at,
                                          uids.begin() + std::min(uids.size(), at + kPart));
    CV_ASSIGN_OR_RETURN(std::vector<std::string> lines,
                        imap_command(session, "UID SEARCH UID " + imap_uid_set(part)));
    for (const std::string& uid : search_result_uids(lines)) {
      std::uint64_t v = 0;
      const auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), v);
      if (ec == std::errc() && end == uid.data() + uid.size()) out.push_back(v);
    }
  }
  // Parts are cut from the caller's order, and a UID given twice may fall into two of them, so the
  // answers are sorted and made unique at the end.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Status imap_flag_whole_mailbox(ImapSessionPool& pool, const ImapAccount& account,
                               std::string_view mailbox, std::string_view flag, bool expunge_too,
                               std::stop_token stop) {
  CV_RETURN_IF_ERROR(check_imap_flag(flag));
  return pool.run(account, std::nullopt, [&](ImapSession& session) -> Status {
    CV_ASSIGN_OR_RETURN(ImapSelectInfo info, select_checked(session, mailbox, std::nullopt));
    // In an empty mailbox "1:*" names no message, and servers may reject the STORE.
    if (info.exists == 0) return ok_status();
    CV_RETURN_IF_ERROR(imap_command(session, "STORE 1:* +FLAGS.SILENT (" + std::string(flag) + ")"));
    // Unlike in expunge(), a failure is returned here: the caller asked for the messages to be
    // gone.
    if (expunge_too) CV_RETURN_IF_ERROR(imap_command(session, "EXPUNGE"));
    return ok_status();
  }, stop);
}

Status imap_flag_uids_up_to(ImapSessionPool& pool, const ImapAccount& account,
                            std::string_view mailbox,
                            std::optional<std::uint32_t> expected_validity, std::uint64_t max_uid,
                            std::string_view flag, bool expunge_too, std::stop_token stop) {
  CV_RETURN_IF_ERROR(check_imap_flag(flag));
  // UIDs start at 1, so there is nothing up to 0, and "1:0" would be no valid range.
  if (max_uid == 0) return ok_status();
  return pool.run(account, std::nullopt, [&](ImapSession& session) -> Status {
    CV_ASSIGN_OR_RETURN(ImapSelectInfo info, select_checked(session, mailbox, expected_validity));
    if (info.exists == 0) return ok_status();
    // A fixed upper end rather than "*": new messages get higher UIDs, so mail that arrives
    // meanwhile stays untouched.
    const std::string range = "1:" + std::to_string(max_uid);
    const bool uid_expunge = session.has_capability("UIDPLUS");
    if (expunge_too && !uid_expunge) {
      // A plain EXPUNGE takes every message marked \Deleted, also those above the range
      // (marked by another client, waiting for the user there): only when there are none.
      CV_ASSIGN_OR_RETURN(std::vector<std::string> lines,
                          imap_command(session, "UID SEARCH DELETED UID " +
                                                    std::to_string(max_uid + 1) + ":*"));
      for (const std::string& uid : search_result_uids(lines)) {
        std::uint64_t v = 0;
        const auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), v);
        // "*" stands for the highest UID present, and a range may run backwards. With max_uid 120
        // and a highest UID of 90, "121:*" covers 90 to 121, so a marked message 90 is reported
        // although it lies inside the range. Only numbers above max_uid count.
        if (ec == std::errc() && end == uid.data() + uid.size() && v > max_uid) {
          return Error::message(
              "Der Server kann nur den ganzen Ordner endgültig löschen, und dort sind weitere "
              "Nachrichten zum Löschen markiert; der Ordner wurde auf dem Server nicht geleert / "
              "The server can only expunge the whole folder, and other messages there are "
              "marked for deletion; the folder was not emptied on the server",
              ErrorKind::kRefused);
        }
      }
    }
    // Comes after the search for other marked messages, so that a refusal leaves the flags as they
    // were.
    CV_RETURN_IF_ERROR(
        imap_command(session, "UID STORE " + range + " +FLAGS.SILENT (" + std::string(flag) + ")"));
    if (expunge_too) {
      CV_RETURN_IF_ERROR(imap_command(session, uid_expunge ? "UID EXPUNGE " + range : "EXPUNGE"));
    }
    return ok_status();
  }, stop);
}

// For uid "8", "[COPYUID 77 4,7:9 21:24]" gives sources 4, 7, 8, 9 and targets 21, 22, 23, 24; 8
// is third, so the result is "23". The first word, the target's UIDVALIDITY, is not examined.
std::optional<std::string> parse_copyuid(std::string_view line, std::string_view uid) {
  const std::string upper = ascii::upper(line);
  const auto at = upper.find("[COPYUID ");
  if (at == std::string::npos) return std::nullopt;
  // The position was found in the upper-cased copy but is applied to the original line, which
  // relies on both having the same length. 9 is the length of "[COPYUID ".
  std::string_view rest = line.substr(at + 9);
  rest = rest.substr(0, rest.find(']'));
  std::vector<std::string_view> words;
  while (!rest.empty()) {
    auto blank = rest.find(' ');
    if (blank != 0) words.push_back(rest.substr(0, blank));
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  if (words.size() != 3) return std::nullopt;
  const auto sources = expand_uid_set(words[1]);
  const auto targets = expand_uid_set(words[2]);
  // Without equal counts the positions do not correspond, and a wrong UID would be worse than
  // none.
  if (sources.empty() || sources.size() != targets.size()) return std::nullopt;
  // A UID may have 20 digits and so exceed 64 bits; such a UID cannot be in a COPYUID set.
  std::uint64_t wanted = 0;
  const auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), wanted);
  if (ec != std::errc() || end != uid.data() + uid.size()) return std::nullopt;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (sources[i] == wanted) return std::to_string(targets[i]);
  }
  return std::nullopt;
}

}  // namespace corvane::net::imap
