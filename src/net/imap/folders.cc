#include "net/imap/folders.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/unicode.h"

namespace corvane::net::imap {
namespace {

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// A cursor over the raw bytes of one LIST response.
class ListCursor {
 public:
  explicit ListCursor(const ImapResponseLine& line) : line_(line), raw_(line.raw) {}

  void skip_blanks() {
    while (pos_ < raw_.size() && raw_[pos_] == ' ') ++pos_;
  }
  bool take(char c) {
    if (pos_ < raw_.size() && raw_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // A quoted string with its escapes undone.
  std::optional<std::string> quoted() {
    if (!take('"')) return std::nullopt;
    std::string out;
    while (pos_ < raw_.size()) {
      char c = raw_[pos_++];
      if (c == '"') return out;
      if (c == '\\' && pos_ < raw_.size()) c = raw_[pos_++];
      if (c == '\r' || c == '\n') return std::nullopt;
      out.push_back(c);
    }
    return std::nullopt;
  }
  // A literal's data, when the cursor stands on its "{n}" announcement.
  std::optional<std::string> literal() {
    if (pos_ >= raw_.size() || raw_[pos_] != '{') return std::nullopt;
    for (std::size_t i = 0; i < line_.literals.size(); ++i) {
      const auto [offset, length] = line_.literals[i];
      if (offset <= pos_) continue;
      std::uint64_t size = 0;
      if (!literal_announcement(std::string_view(raw_).substr(pos_, offset - pos_), &size) ||
          size != length) {
        return std::nullopt;
      }
      pos_ = offset + length;
      return std::string(line_.literal(i));
    }
    return std::nullopt;
  }
  // An atom up to a blank, "(" or the line end.
  std::string atom() {
    std::size_t start = pos_;
    while (pos_ < raw_.size() && raw_[pos_] != ' ' && raw_[pos_] != '\r' && raw_[pos_] != '\n' &&
           raw_[pos_] != '(') {
      ++pos_;
    }
    return raw_.substr(start, pos_ - start);
  }
  std::optional<std::string> astring() {
    if (pos_ < raw_.size() && raw_[pos_] == '"') return quoted();
    if (pos_ < raw_.size() && raw_[pos_] == '{') return literal();
    std::string a = atom();
    if (a.empty()) return std::nullopt;
    return a;
  }
  std::size_t pos() const { return pos_; }
  void seek(std::size_t p) { pos_ = p; }
  const std::string& raw() const { return raw_; }

 private:
  const ImapResponseLine& line_;
  const std::string& raw_;
  std::size_t pos_ = 0;
};

std::string display_name(const std::string& decoded, const std::string& special_use,
                         const std::optional<std::string>& delimiter) {
  if (special_use == "inbox" && ascii::iequals(decoded, "inbox")) return "Posteingang";
  if (!delimiter || delimiter->empty()) return decoded;
  const auto at = decoded.rfind(*delimiter);
  if (at == std::string::npos) return decoded;
  std::string last = decoded.substr(at + delimiter->size());
  return last.empty() ? decoded : last;
}

ImapFolder default_inbox() {
  return ImapFolder{"INBOX", "Posteingang", "inbox", std::nullopt, 1, std::nullopt};
}

// The hierarchy delimiter under `parent` (LIST "" parent), else the namespace's
// (LIST "" ""); nothing when the server has a flat namespace.
Result<std::optional<std::string>> delimiter_for(ImapSession& session,
                                                 const std::optional<std::string>& parent) {
  if (parent) {
    CV_ASSIGN_OR_RETURN(ImapPart name, imap_astring(*parent));
    CV_ASSIGN_OR_RETURN(ImapResponse r,
                        imap_command_parts(session, {{"LIST \"\" ", false}, name}));
    for (const auto& line : r.lines) {
      if (auto folder = parse_list_response(line); folder && folder->delimiter) {
        return folder->delimiter;
      }
    }
  }
  if (session.delimiter) return session.delimiter;
  CV_ASSIGN_OR_RETURN(ImapResponse r, imap_command_raw(session, "LIST \"\" \"\""));
  for (const auto& line : r.lines) {
    ListCursor c(line);
    if (!line.starts_with("* LIST ")) continue;
    const auto close = line.raw.find(')');
    if (close == std::string::npos) continue;
    c.seek(close + 1);
    c.skip_blanks();
    if (auto d = c.quoted(); d && !d->empty()) {
      session.delimiter = *d;
      return session.delimiter;
    }
  }
  return std::optional<std::string>();
}

enum class DelimiterInName { kRefuse, kReplace };

// The server name of `name` (plain text, one level) at the top or under `parent`. The
// server's delimiter inside the name ("Dr. Meier" where it is ".", "A/B-Tests" where it
// is "/") would make levels of it. A name the user typed is refused then, so that they
// choose another; a name copied from elsewhere (a PST folder) gets "_" in its place.
Result<std::string> child_name(ImapSession& session, const std::optional<std::string>& parent,
                               std::string_view name,
                               DelimiterInName rule = DelimiterInName::kRefuse) {
  // A top-level name without any character a server uses as delimiter needs no look-up.
  std::optional<std::string> delimiter;
  if (parent || name.find_first_of("./\\:") != std::string_view::npos) {
    CV_ASSIGN_OR_RETURN(delimiter, delimiter_for(session, parent));
  }
  std::string leaf(name);
  if (rule == DelimiterInName::kRefuse && delimiter && !delimiter->empty() &&
      leaf.find(*delimiter) != std::string::npos) {
    return Error::localized(
        fmt::format("Der Ordnername darf das Trennzeichen \"{}\" des Servers nicht enthalten.",
                    *delimiter),
        fmt::format("The folder name must not contain the server's hierarchy delimiter \"{}\".",
                    *delimiter),
        ErrorKind::kMalformed);
  }
  if (delimiter && !delimiter->empty()) {
    for (std::size_t at = leaf.find(*delimiter); at != std::string::npos;
         at = leaf.find(*delimiter, at + 1)) {
      leaf.replace(at, delimiter->size(), "_");
    }
  }
  std::string encoded = encode_imap_utf7(leaf);
  if (!parent) return encoded;
  if (!delimiter) {
    return Error::message("IMAP-Server unterstützt keine Unterordner", ErrorKind::kRefused);
  }
  return *parent + *delimiter + encoded;
}

}  // namespace

namespace {

// The flag words of a lower-cased LIST flag list.
std::vector<std::string_view> flag_words(std::string_view flags) {
  std::vector<std::string_view> out;
  while (!flags.empty()) {
    const auto blank = flags.find_first_of(" \t");
    if (blank != 0) out.push_back(flags.substr(0, blank));
    if (blank == std::string_view::npos) break;
    flags.remove_prefix(blank + 1);
  }
  return out;
}

bool has_flag(std::string_view flags, std::string_view flag) {
  for (std::string_view w : flag_words(flags)) {
    if (w == flag) return true;
  }
  return false;
}

// RFC 6154 special-use flags, in the order in which they decide.
struct SpecialFlag {
  const char* flag;
  const char* use;
  std::int32_t order;
};
constexpr SpecialFlag kSpecialFlags[] = {
    {"\\drafts", "drafts", 2}, {"\\sent", "sent", 3},   {"\\archive", "archive", 4},
    {"\\junk", "junk", 5},     {"\\trash", "trash", 6},
};

// Whole names (lower case) that servers without special-use flags give these folders.
struct SpecialName {
  const char* name;
  const char* use;
  std::int32_t order;
};
constexpr SpecialName kSpecialNames[] = {
    {"drafts", "drafts", 2},
    {"draft", "drafts", 2},
    {"entw\xC3\xBCrfe", "drafts", 2},
    {"entwurf", "drafts", 2},
    {"sent", "sent", 3},
    {"sent items", "sent", 3},
    {"sent messages", "sent", 3},
    {"sent mail", "sent", 3},
    {"gesendet", "sent", 3},
    {"gesendete elemente", "sent", 3},
    {"gesendete objekte", "sent", 3},
    {"gesendete nachrichten", "sent", 3},
    {"archive", "archive", 4},
    {"archives", "archive", 4},
    {"archiv", "archive", 4},
    {"junk", "junk", 5},
    {"junk mail", "junk", 5},
    {"junk e-mail", "junk", 5},
    {"junk-e-mail", "junk", 5},
    {"junk email", "junk", 5},
    {"spam", "junk", 5},
    {"trash", "trash", 6},
    {"deleted", "trash", 6},
    {"deleted items", "trash", 6},
    {"deleted messages", "trash", 6},
    {"papierkorb", "trash", 6},
    {"gel\xC3\xB6scht", "trash", 6},
    {"gel\xC3\xB6schte elemente", "trash", 6},
    {"gel\xC3\xB6schte objekte", "trash", 6},
};

}  // namespace

bool has_special_use_flag(std::string_view lowercased_flags) {
  for (const SpecialFlag& f : kSpecialFlags) {
    if (has_flag(lowercased_flags, f.flag)) return true;
  }
  return false;
}

std::pair<std::string, std::int32_t> map_imap_special_use(std::string_view decoded_name,
                                                          std::string_view flags,
                                                          bool names_count) {
  const std::string name = unicode::to_lower(decoded_name);
  if (name == "inbox") return {"inbox", 1};
  for (const SpecialFlag& f : kSpecialFlags) {
    if (has_flag(flags, f.flag)) return {f.use, f.order};
  }
  if (names_count) {
    for (const SpecialName& n : kSpecialNames) {
      if (name == n.name) return {n.use, n.order};
    }
  }
  return {"custom", 50};
}

std::optional<ImapFolder> parse_list_response(const ImapResponseLine& line) {
  if (!line.starts_with("* LIST ")) return std::nullopt;
  ListCursor c(line);
  c.seek(7);
  c.skip_blanks();
  std::string flags;
  if (c.take('(')) {
    const auto close = line.raw.find(')', c.pos());
    if (close == std::string::npos) return std::nullopt;
    flags = unicode::to_lower(decode_utf8_lossy(line.raw.substr(c.pos(), close - c.pos())));
    c.seek(close + 1);
  }
  // Neither a \Noselect mailbox nor one that does not exist (RFC 9051's \NonExistent)
  // can be opened; their children come on lines of their own.
  if (contains(flags, "\\noselect") || contains(flags, "\\nonexistent")) return std::nullopt;
  c.skip_blanks();
  std::optional<std::string> delimiter;
  if (line.raw.compare(c.pos(), 1, "\"") == 0) {
    auto d = c.quoted();
    if (!d) return std::nullopt;
    if (!d->empty()) delimiter = *d;
  } else {
    std::string token = c.atom();
    if (token.empty()) return std::nullopt;
    if (!ascii::iequals(token, "NIL")) delimiter = token;
  }
  c.skip_blanks();
  auto server_name = c.astring();
  if (!server_name || server_name->empty()) return std::nullopt;
  // A name that no command could carry again (NUL, CR or LF, which only a literal can
  // hold) is not a folder of ours.
  if (server_name->find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return std::nullopt;
  }

  ImapFolder folder;
  folder.remote_id = *server_name;
  folder.delimiter = delimiter;
  const std::string decoded = decode_imap_utf7(folder.remote_id);
  if (delimiter) {
    const auto at = folder.remote_id.rfind(*delimiter);
    if (at != std::string::npos && at > 0) folder.parent_remote_id = folder.remote_id.substr(0, at);
  }
  folder.list_flags = flags;
  const bool special_flag = has_special_use_flag(flags);
  if (folder.parent_remote_id && !special_flag) {
    folder.special_use = "custom";
    folder.sort_order = 50;
  } else {
    std::tie(folder.special_use, folder.sort_order) = map_imap_special_use(decoded, flags, true);
  }
  folder.name = display_name(decoded, folder.special_use, delimiter);
  return folder;
}

void settle_listing(std::vector<ImapFolder>& folders) {
  // A server that marks its special folders says which they are: then a name like "Sent"
  // on another mailbox is just a name.
  const bool flagged = std::any_of(folders.begin(), folders.end(), [](const ImapFolder& f) {
    return has_special_use_flag(f.list_flags);
  });
  if (flagged) {
    for (ImapFolder& f : folders) {
      if (f.parent_remote_id && !has_special_use_flag(f.list_flags)) continue;
      std::tie(f.special_use, f.sort_order) =
          map_imap_special_use(decode_imap_utf7(f.remote_id), f.list_flags, false);
      f.name = display_name(decode_imap_utf7(f.remote_id), f.special_use, f.delimiter);
    }
  }
  // A parent that is not listed (\NonExistent, \Noselect) is no folder here: the child
  // hangs under its nearest listed ancestor, or at the top.
  std::set<std::string> listed;
  for (const ImapFolder& f : folders) listed.insert(f.remote_id);
  for (ImapFolder& f : folders) {
    while (f.parent_remote_id && !listed.count(*f.parent_remote_id)) {
      const std::string& parent = *f.parent_remote_id;
      const auto at = f.delimiter && !f.delimiter->empty() ? parent.rfind(*f.delimiter)
                                                           : std::string::npos;
      if (at == std::string::npos || at == 0) {
        f.parent_remote_id.reset();
      } else {
        f.parent_remote_id = parent.substr(0, at);
      }
    }
  }
}

Result<std::vector<ImapFolder>> imap_list_folders(ImapSession& session) {
  CV_ASSIGN_OR_RETURN(ImapResponse response, imap_command_raw(session, "LIST \"\" \"*\""));
  std::vector<ImapFolder> folders;
  for (const auto& line : response.lines) {
    auto folder = parse_list_response(line);
    if (!folder) continue;
    if (!session.delimiter && folder->delimiter) session.delimiter = folder->delimiter;
    folders.push_back(std::move(*folder));
  }
  if (folders.empty()) {
    folders.push_back(default_inbox());
    return folders;
  }
  settle_listing(folders);
  return folders;
}

Result<std::string> imap_create_mailbox(ImapSessionPool& pool, const ImapAccount& account,
                                        const std::optional<std::string>& parent_remote_id,
                                        std::string_view name, std::stop_token stop) {
  bool sent = false;  // a CREATE went out on an earlier attempt and its answer was lost
  return pool.run(account, std::nullopt, [&](ImapSession& session) -> Result<std::string> {
    CV_ASSIGN_OR_RETURN(std::string full, child_name(session, parent_remote_id, name));
    CV_ASSIGN_OR_RETURN(ImapPart arg, imap_astring(full));
    const bool retried = std::exchange(sent, true);
    auto r = imap_command_parts(session, {{"CREATE ", false}, arg});
    // The first CREATE may have been done before its OK was lost: the mailbox then exists.
    if (!r.ok() && !(retried && r.error().code() == ErrorCode::kImapAlreadyExists)) {
      return std::move(r).error();
    }
    return full;
  }, stop);
}

Result<std::string> imap_ensure_mailbox(ImapSessionPool& pool, const ImapAccount& account,
                                        const std::optional<std::string>& parent_remote_id,
                                        std::string_view name, std::stop_token stop) {
  return pool.run(account, std::nullopt, [&](ImapSession& session) -> Result<std::string> {
    CV_ASSIGN_OR_RETURN(std::string full, child_name(session, parent_remote_id, name,
                                                     DelimiterInName::kReplace));
    CV_ASSIGN_OR_RETURN(ImapPart arg, imap_astring(full));
    auto r = imap_command_parts(session, {{"CREATE ", false}, arg});
    if (!r.ok() && r.error().code() != ErrorCode::kImapAlreadyExists) return std::move(r).error();
    return full;
  }, stop);
}

Result<std::string> imap_rename_mailbox(ImapSessionPool& pool, const ImapAccount& account,
                                        std::string_view old_remote_id,
                                        const std::optional<std::string>& new_parent_remote_id,
                                        std::string_view new_name, std::stop_token stop) {
  return pool.run(account, std::nullopt, [&](ImapSession& session) -> Result<std::string> {
    CV_ASSIGN_OR_RETURN(ImapPart old_arg, imap_astring(old_remote_id));
    CV_ASSIGN_OR_RETURN(std::string full, child_name(session, new_parent_remote_id, new_name));
    CV_ASSIGN_OR_RETURN(ImapPart new_arg, imap_astring(full));
    CV_ASSIGN_OR_RETURN(ImapResponse r,
                        imap_command_parts(session, {{"RENAME ", false}, old_arg, {" ", false},
                                                     new_arg}));
    (void)r;  // only the tagged OK matters
    // The selected mailbox may have been renamed with it, as a child of the renamed one:
    // the next operation selects again rather than act in whatever is open now.
    session.selected_mailbox.reset();
    return full;
  }, stop);
}

Status imap_delete_mailbox(ImapSessionPool& pool, const ImapAccount& account,
                           std::string_view remote_id, std::stop_token stop) {
  Status deleted = pool.run(account, std::nullopt, [&](ImapSession& session) -> Status {
    CV_ASSIGN_OR_RETURN(ImapPart arg, imap_astring(remote_id));
    auto r = imap_command_parts(session, {{"DELETE ", false}, arg});
    // A mailbox the server does not have (deleted elsewhere, or by a DELETE whose OK was
    // lost) is as gone as the user wants it.
    if (!r.ok() && r.error().code() != ErrorCode::kImapNonexistent) {
      return std::move(r).error();
    }
    session.selected_mailbox.reset();
    return ok_status();
  }, stop);
  if (deleted.ok() || deleted.error().kind() != ErrorKind::kTransport) return deleted;
  // The answer was lost: whether the mailbox is still listed decides.
  Result<bool> listed = pool.run(account, std::nullopt, [&](ImapSession& session) -> Result<bool> {
    CV_ASSIGN_OR_RETURN(ImapPart arg, imap_astring(remote_id));
    CV_ASSIGN_OR_RETURN(ImapResponse r, imap_command_parts(session, {{"LIST \"\" ", false}, arg}));
    for (const auto& line : r.lines) {
      if (auto folder = parse_list_response(line); folder && folder->remote_id == remote_id) {
        return true;
      }
    }
    return false;
  }, stop);
  if (listed.ok() && !*listed) return ok_status();
  return deleted;
}

}  // namespace corvane::net::imap
