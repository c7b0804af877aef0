#include "net/imap/folders.h"

#include <algorithm>
#include <utility>

#include "core/unicode.h"

namespace corvane::net::imap {
namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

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
  if (special_use == "inbox" && ascii_iequals(decoded, "inbox")) return "Posteingang";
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

// The server name of `name` (plain text, one level) at the top or under `parent`. The
// server's delimiter inside the name ("Dr. Meier" where it is ".", "A/B-Tests" where it
// is "/") would make levels of it, so it becomes "_" there.
Result<std::string> child_name(ImapSession& session, const std::optional<std::string>& parent,
                               std::string_view name) {
  // A top-level name without any character a server uses as delimiter needs no look-up.
  std::optional<std::string> delimiter;
  if (parent || name.find_first_of("./\\:") != std::string_view::npos) {
    CV_ASSIGN_OR_RETURN(delimiter, delimiter_for(session, parent));
  }
  std::string leaf(name);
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

std::pair<std::string, std::int32_t> map_imap_special_use(std::string_view decoded_name,
                                                          std::string_view flags) {
  const std::string name = unicode::to_lower(decoded_name);
  if (name == "inbox") return {"inbox", 1};
  if (contains(flags, "\\drafts") || contains(name, "draft") || contains(name, "entw")) {
    return {"drafts", 2};
  }
  if (contains(flags, "\\sent") || contains(name, "sent") || contains(name, "gesendet")) {
    return {"sent", 3};
  }
  if (contains(flags, "\\archive") || contains(name, "archiv")) return {"archive", 4};
  if (contains(flags, "\\junk") || contains(name, "spam") || contains(name, "junk")) {
    return {"junk", 5};
  }
  if (contains(flags, "\\trash") || contains(name, "trash") || contains(name, "papierkorb") ||
      contains(name, "deleted") || contains(name, "gelöscht")) {
    return {"trash", 6};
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
    if (!ascii_iequals(token, "NIL")) delimiter = token;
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
  const bool special_flag = contains(flags, "\\drafts") || contains(flags, "\\sent") ||
                            contains(flags, "\\archive") || contains(flags, "\\junk") ||
                            contains(flags, "\\trash");
  if (folder.parent_remote_id && !special_flag) {
    folder.special_use = "custom";
    folder.sort_order = 50;
  } else {
    std::tie(folder.special_use, folder.sort_order) = map_imap_special_use(decoded, flags);
  }
  folder.name = display_name(decoded, folder.special_use, delimiter);
  return folder;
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
  if (folders.empty()) folders.push_back(default_inbox());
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
    CV_ASSIGN_OR_RETURN(std::string full, child_name(session, parent_remote_id, name));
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
    (void)r;
    // The selected mailbox may have been renamed with it, as a child of the renamed one:
    // the next operation selects again rather than act in whatever is open now.
    session.selected_mailbox.reset();
    return full;
  }, stop);
}

Status imap_delete_mailbox(ImapSessionPool& pool, const ImapAccount& account,
                           std::string_view remote_id, std::stop_token stop) {
  bool sent = false;  // a DELETE went out on an earlier attempt and its answer was lost
  return pool.run(account, std::nullopt, [&](ImapSession& session) -> Status {
    CV_ASSIGN_OR_RETURN(ImapPart arg, imap_astring(remote_id));
    const bool retried = std::exchange(sent, true);
    auto r = imap_command_parts(session, {{"DELETE ", false}, arg});
    // The first DELETE may have been done before its OK was lost: the mailbox is gone.
    if (!r.ok() && !(retried && r.error().code() == ErrorCode::kImapNonexistent)) {
      return std::move(r).error();
    }
    session.selected_mailbox.reset();
    return ok_status();
  }, stop);
}

}  // namespace corvane::net::imap
