#include "core/server_text.h"
#include "net/imap/session.h"

#include <algorithm>
#include <charconv>

#include "core/ascii.h"
#include "core/log.h"
#include "core/secret.h"
#include "net/imap/stream.h"

namespace corvane::net::imap {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool has_control_bytes(std::string_view s) {
  return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

// Wipes a string's whole buffer when it goes, whichever way the function is left.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& s) : s_(s) {}
  ~WipeOnExit() { wipe_string(s_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& s_;
};

std::string make_tag(std::uint32_t n) {
  std::string digits = std::to_string(n);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return "A" + digits;
}

Error transport(std::string text) { return Error::message(std::move(text), ErrorKind::kTransport); }

Error io_failure(const IoResult& r) { return transport(r.error); }

constexpr const char* kReadTimeout = "IMAP Zeitüberschreitung beim Lesen";
constexpr const char* kWriteTimeout = "IMAP Schreib-Timeout";
constexpr const char* kClosed = "IMAP connection closed unexpectedly";

// Reads more bytes from the stream into the parser: false at end of stream.
Result<bool> fill(ImapSession& session) {
  char buf[8192];
  IoResult r = session.stream().read_some(buf, sizeof buf, kImapWait);
  if (r.outcome == IoOutcome::kStopped) return Error::cancelled();
  if (r.outcome == IoOutcome::kTimedOut) return transport(kReadTimeout);
  if (r.outcome == IoOutcome::kFailed) return io_failure(r);
  if (r.bytes == 0) return false;
  session.parser().feed(std::string_view(buf, r.bytes));
  return true;
}

std::string first_word(std::string_view command) {
  command = trim(command);
  auto end = std::find_if(command.begin(), command.end(), is_blank);
  return std::string(command.begin(), end);
}

std::string trimmed_text(const ImapResponseLine& line) { return std::string(trim(line.text())); }

// The code of a tagged NO or BAD ("NO [ALREADYEXISTS] ...", after the tag) that some
// caller acts on; kNone for every other answer. The response code stands right after the
// status word; text further on is the server's prose and never read for codes.
ErrorCode refusal_code(std::string_view status) {
  const std::size_t space = status.find(' ');
  if (space == std::string_view::npos) return ErrorCode::kNone;
  std::string_view rest = trim(status.substr(space + 1));
  if (!rest.starts_with("[")) return ErrorCode::kNone;
  rest.remove_prefix(1);
  const std::string_view atom = rest.substr(0, rest.find_first_of(" ]"));
  if (ascii::iequals(atom, "ALREADYEXISTS")) return ErrorCode::kImapAlreadyExists;
  if (ascii::iequals(atom, "NONEXISTENT")) return ErrorCode::kImapNonexistent;
  return ErrorCode::kNone;
}

// Reads the responses of a command whose tag is `tag` until its tagged completion or,
// when `until_continuation`, until a continuation request "+".
struct ReadOutcome {
  bool continuation = false;
};

class ResponseCollector {
 public:
  ResponseCollector(ImapSession& session, std::string tag, std::string word)
      : session_(session), tag_(std::move(tag)), word_(std::move(word)) {}

  Result<bool> read(ImapResponse* out, bool until_continuation) {
    const std::string tag_prefix = tag_ + " ";
    for (;;) {
      CV_ASSIGN_OR_RETURN(ImapResponseLine line, imap_read_response(session_));
      if (line.raw.empty()) {
        // A server that says why it goes (BYE) gets its reason into the error.
        if (bye_.empty()) return transport(kClosed);
        return transport(std::string(kClosed) + ": " + bye_);
      }
      if (!line.starts_with(tag_prefix)) {
        if (ascii::istarts_with(line.raw, "* BYE")) bye_ = trimmed_text(line);
        bytes_ = bytes_ + line.raw.size() < bytes_ ? SIZE_MAX : bytes_ + line.raw.size();
        if (bytes_ > kMaxResponseBytes || out->lines.size() >= kMaxResponseLines) {
          return Error::message(kResponseTooLarge, ErrorKind::kMalformed);
        }
        const bool is_continuation = line.starts_with("+");
        out->lines.push_back(std::move(line));
        if (until_continuation && is_continuation) return true;
        continue;
      }
      ++session_.tagged_replies;
      if (ascii::istarts_with(std::string_view(line.raw).substr(tag_prefix.size()), "OK")) {
        out->completion = trimmed_text(line);
        return false;
      }
      return Error::message("IMAP error (" + word_ + "): " + trimmed_text(line),
                            ErrorKind::kRefused)
          .with_code(refusal_code(std::string_view(line.raw).substr(tag_prefix.size())));
    }
  }

 private:
  ImapSession& session_;
  std::string tag_;
  std::string word_;
  std::size_t bytes_ = 0;
  std::string bye_;  // the last BYE line, trimmed
};

}  // namespace

Result<ImapParams> imap_params(const ImapAccount& account) {
  ImapParams p;
  std::string_view host = account.imap_host ? trim(*account.imap_host) : std::string_view();
  if (host.empty()) return Error::message("IMAP-Host fehlt", ErrorKind::kLocal);
  p.host = std::string(host);
  p.port = account.imap_port.value_or(993);
  p.tls_mode = account.imap_tls.value_or("tls");
  std::string_view user = account.username ? trim(*account.username) : std::string_view();
  p.login = user.empty() ? account.email : std::string(user);
  return p;
}

ImapSession::ImapSession(std::unique_ptr<ImapStream> stream, std::uint32_t tags)
    : tag_counter(tags), stream_(std::move(stream)) {}
ImapSession::ImapSession(ImapSession&&) noexcept = default;
ImapSession& ImapSession::operator=(ImapSession&&) noexcept = default;
ImapSession::~ImapSession() = default;

runtime::Clock& ImapSession::clock() { return stream_->clock(); }

void ImapSession::set_stop_token(std::stop_token stop) { stream_->set_stop_token(std::move(stop)); }

bool ImapSession::has_capability(std::string_view name) const {
  return capabilities.count(ascii::upper(name)) > 0;
}

namespace {

// At the end of the stream: what is left of a line, as it is ((0, "") when nothing is).
std::pair<std::size_t, std::string> partial_line_at_end(ImapSession& session) {
  std::string rest(session.parser().pending());
  session.parser().discard();
  const std::size_t n = rest.size();
  return std::make_pair(n, decode_utf8_lossy(rest));
}

// The next whole line the parser holds already, if any.
Result<std::optional<std::pair<std::size_t, std::string>>> buffered_line(ImapSession& session) {
  std::string line;
  Error error = Error::message("");
  auto s = session.parser().next_line(&line, &error);
  if (s == ImapResponseParser::Status::kFailed) return error;
  if (s != ImapResponseParser::Status::kComplete) return std::nullopt;
  const std::size_t n = line.size();
  return std::make_pair(n, decode_utf8_lossy(line));
}

}  // namespace

Result<std::pair<std::size_t, std::string>> imap_read_line(ImapSession& session) {
  for (;;) {
    CV_ASSIGN_OR_RETURN(auto buffered, buffered_line(session));
    if (buffered) return std::move(*buffered);
    CV_ASSIGN_OR_RETURN(bool more, fill(session));
    if (!more) return partial_line_at_end(session);
  }
}

Result<std::optional<std::pair<std::size_t, std::string>>> imap_read_line_now(ImapSession& session) {
  for (;;) {
    CV_ASSIGN_OR_RETURN(auto buffered, buffered_line(session));
    if (buffered) return buffered;
    char buf[8192];
    IoResult r = session.stream().read_some(buf, sizeof buf, runtime::Clock::Duration::zero());
    if (r.outcome == IoOutcome::kTimedOut) return std::nullopt;  // nothing there yet
    if (r.outcome == IoOutcome::kStopped) return Error::cancelled();
    if (r.outcome == IoOutcome::kFailed) return io_failure(r);
    if (r.bytes == 0) return partial_line_at_end(session);
    session.parser().feed(std::string_view(buf, r.bytes));
  }
}

Result<ImapResponseLine> imap_read_response(ImapSession& session) {
  for (;;) {
    ImapResponseLine line;
    Error error = Error::message("");
    auto s = session.parser().next_response(&line, &error);
    if (s == ImapResponseParser::Status::kFailed) return error;
    if (s == ImapResponseParser::Status::kComplete) return line;
    CV_ASSIGN_OR_RETURN(bool more, fill(session));
    if (!more) {
      // A response cut off by the end of the stream is never handed out as complete.
      session.parser().discard();
      return ImapResponseLine{};
    }
  }
}

Status imap_write_deadline(ImapSession& session, std::string_view bytes) {
  IoResult r = session.stream().write_all(bytes, kImapWait);
  if (r.outcome == IoOutcome::kStopped) return Error::cancelled();
  if (r.outcome == IoOutcome::kTimedOut) return transport(kWriteTimeout);
  if (r.outcome == IoOutcome::kFailed) return io_failure(r);
  return ok_status();
}

Status imap_flush_deadline(ImapSession&) { return ok_status(); }

Status imap_write_command(ImapSession& session, std::string_view tag, std::string_view command) {
  if (has_control_bytes(command)) {
    return Error::message("Ungültige Steuerzeichen im IMAP-Befehl abgelehnt", ErrorKind::kLocal);
  }
  std::string line;
  line.reserve(tag.size() + command.size() + 3);
  line.append(tag).append(" ").append(command).append("\r\n");
  CV_RETURN_IF_ERROR(imap_write_deadline(session, line));
  return imap_flush_deadline(session);
}

Result<ImapResponse> imap_command_parts(ImapSession& session, const std::vector<ImapPart>& parts) {
  for (const auto& part : parts) {
    if (!part.literal && has_control_bytes(part.bytes)) {
      return Error::message("Ungültige Steuerzeichen im IMAP-Befehl abgelehnt", ErrorKind::kLocal);
    }
  }
  ++session.tag_counter;
  const std::string tag = make_tag(session.tag_counter);
  std::string word = parts.empty() || parts.front().literal ? "" : first_word(parts.front().bytes);
  ResponseCollector collector(session, tag, word);
  ImapResponse response;
  const bool non_sync = session.has_capability("LITERAL+");
  // The text between literals is built in one buffer of its final size and wiped when the
  // command is done: it may hold a password (LOGIN), and a buffer regrown on the way, or
  // freed unwiped, would leave a copy behind in freed memory.
  std::size_t text_size = tag.size() + 3;
  for (const auto& part : parts) {
    text_size += part.literal ? std::to_string(part.bytes.size()).size() + 5 : part.bytes.size();
  }
  std::string pending;
  WipeOnExit wipe_pending(pending);
  pending.reserve(text_size);
  pending.append(tag).append(" ");
  for (const auto& part : parts) {
    if (!part.literal) {
      pending += part.bytes;
      continue;
    }
    pending.append("{").append(std::to_string(part.bytes.size()));
    pending.append(non_sync ? "+}\r\n" : "}\r\n");
    CV_RETURN_IF_ERROR(imap_write_deadline(session, pending));
    pending.clear();
    if (!non_sync) {
      CV_ASSIGN_OR_RETURN(bool continued, collector.read(&response, true));
      if (!continued) {
        // The server completed the command instead of asking for the literal.
        return Error::message("IMAP error (" + word + "): " + response.completion,
                              ErrorKind::kRefused);
      }
      response.lines.pop_back();  // the continuation request belongs to the exchange
    }
    CV_RETURN_IF_ERROR(imap_write_deadline(session, part.bytes));
  }
  pending.append("\r\n");
  CV_RETURN_IF_ERROR(imap_write_deadline(session, pending));
  CV_RETURN_IF_ERROR(imap_flush_deadline(session));
  CV_ASSIGN_OR_RETURN(bool continued, collector.read(&response, false));
  (void)continued;  // no continuation is awaited here
  return response;
}

Result<ImapResponse> imap_command_raw(ImapSession& session, std::string_view command) {
  return imap_command_parts(session, {ImapPart{std::string(command), false}});
}

Result<std::vector<std::string>> imap_command(ImapSession& session, std::string_view command) {
  CV_ASSIGN_OR_RETURN(ImapResponse response, imap_command_raw(session, command));
  std::vector<std::string> lines;
  lines.reserve(response.lines.size());
  for (const auto& line : response.lines) lines.push_back(line.text());
  return lines;
}

namespace {

constexpr const char* kBadParameter = "Ungültige Steuerzeichen in IMAP-Parameter abgelehnt";

std::size_t escapes_in(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return c == '\\' || c == '"'; }));
}

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
}

// An astring argument in one allocation of its final size, at least `min_capacity`: a
// buffer beyond the short-string size is handed over, not copied, when the part moves.
Result<ImapPart> build_astring(std::string_view text, std::size_t min_capacity) {
  if (has_control_bytes(text)) return Error::message(kBadParameter, ErrorKind::kLocal);
  const bool eight_bit = std::any_of(text.begin(), text.end(),
                                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  ImapPart part;
  part.literal = eight_bit;
  const std::size_t size = eight_bit ? text.size() : text.size() + escapes_in(text) + 2;
  part.bytes.reserve(std::max(size, min_capacity));
  if (eight_bit) {
    part.bytes.append(text);
  } else {
    part.bytes.push_back('"');
    append_escaped(part.bytes, text);
    part.bytes.push_back('"');
  }
  return part;
}

}  // namespace

Result<std::string> imap_quote(std::string_view text) {
  if (has_control_bytes(text)) return Error::message(kBadParameter, ErrorKind::kLocal);
  std::string out;
  out.reserve(text.size() + escapes_in(text));
  append_escaped(out, text);
  return out;
}

Result<ImapPart> imap_astring(std::string_view text) { return build_astring(text, 0); }

bool parse_capabilities(std::string_view line, std::set<std::string>* out) {
  std::string_view rest;
  auto code = ascii::upper(line).find("[CAPABILITY ");
  if (code != std::string::npos) {
    rest = line.substr(code + 12);
    rest = rest.substr(0, rest.find(']'));
  } else if (ascii::upper(line.substr(0, 13)) == "* CAPABILITY ") {
    rest = line.substr(13);
  } else {
    return false;
  }
  out->clear();
  while (!(rest = trim(rest)).empty()) {
    auto end = std::find_if(rest.begin(), rest.end(), is_blank);
    out->insert(ascii::upper(std::string_view(rest.begin(), end)));
    rest.remove_prefix(static_cast<std::size_t>(end - rest.begin()));
  }
  return true;
}

Status imap_login(ImapSession& session, std::string_view login, std::string_view password) {
  // 8-bit names and passwords go as literals (strict servers refuse them raw in a quoted
  // string). Every buffer that holds the password is allocated once at its final size
  // and wiped when LOGIN is done, so no copy is left in freed memory.
  constexpr std::size_t kHeapSized = 64;
  std::vector<ImapPart> parts;
  parts.reserve(4);
  struct WipeParts {
    std::vector<ImapPart>& parts;
    ~WipeParts() {
      for (auto& p : parts) wipe_string(p.bytes);
    }
  } wipe_parts{parts};
  CV_ASSIGN_OR_RETURN(ImapPart user, build_astring(login, kHeapSized));
  CV_ASSIGN_OR_RETURN(ImapPart pass, build_astring(password, kHeapSized));
  parts.push_back(ImapPart{"LOGIN ", false});
  parts.push_back(std::move(user));
  parts.push_back(ImapPart{" ", false});
  parts.push_back(std::move(pass));
  auto response = imap_command_parts(session, parts);
  if (!response.ok()) {
    // A server may quote the refused command, password included, in its answer.
    const Error& e = response.error();
    return Error::message(scrub_server_text(e.text(), {password}), e.kind())
        .with_code(e.code())
        .with_detail(scrub_server_text(e.detail(), {password}));
  }
  bool found = parse_capabilities(response->completion, &session.capabilities);
  for (const auto& line : response->lines) {
    if (parse_capabilities(line.text(), &session.capabilities)) found = true;
  }
  if (!found) {
    // Some servers announce their capabilities only when asked. The login has succeeded
    // either way: a refused question leaves them unknown, and the plain command forms
    // (EXPUNGE, COPY, synchronising literals) are used.
    auto asked = imap_command(session, "CAPABILITY");
    if (asked.ok()) {
      for (const auto& line : *asked) parse_capabilities(line, &session.capabilities);
    } else {
      spdlog::info("IMAP CAPABILITY refused after login; using the plain command forms");
    }
  }
  return ok_status();
}

Result<ImapSelectInfo> imap_select(ImapSession& session, std::string_view mailbox) {
  CV_ASSIGN_OR_RETURN(ImapPart name, imap_astring(mailbox));
  CV_ASSIGN_OR_RETURN(ImapResponse response,
                      imap_command_parts(session, {ImapPart{"SELECT ", false}, name}));
  ImapSelectInfo info;
  for (const auto& raw : response.lines) {
    const std::string text = raw.text();
    std::string_view line = text;
    if (line.substr(0, 2) != "* ") continue;
    line.remove_prefix(2);
    std::string_view rest = trim(line);
    auto end1 = std::find_if(rest.begin(), rest.end(), is_blank);
    std::string_view w1(rest.begin(), end1);
    std::string_view after = trim(std::string_view(end1, rest.end()));
    auto end2 = std::find_if(after.begin(), after.end(), is_blank);
    std::string_view w2(after.begin(), end2);
    if (ascii::iequals(w2, "EXISTS")) {
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(w1.data(), w1.data() + w1.size(), n);
      if (ec == std::errc() && p == w1.data() + w1.size()) info.exists = n;
      continue;
    }
    if (ascii::iequals(w1, "OK") && ascii::upper(w2) == "[UIDVALIDITY") {
      std::string_view num = trim(std::string_view(end2, after.end()));
      num = num.substr(0, num.find(']'));
      std::uint32_t v = 0;
      auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
      if (ec == std::errc() && p == num.data() + num.size()) info.uid_validity = v;
    }
    if (ascii::iequals(w1, "OK") && ascii::upper(w2) == "[HIGHESTMODSEQ") {
      std::string_view num = trim(std::string_view(end2, after.end()));
      num = num.substr(0, num.find(']'));
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
      if (ec == std::errc() && p == num.data() + num.size()) info.highest_modseq = v;
    }
  }
  return info;
}

Status imap_noop(ImapSession& session) {
  CV_ASSIGN_OR_RETURN(std::vector<std::string> lines, imap_command(session, "NOOP"));
  (void)lines;  // only the tagged OK matters
  return ok_status();
}

void imap_logout(ImapSession& session) {
  auto r = imap_command(session, "LOGOUT");
  (void)r;  // the connection closes either way; a server that does not answer changes nothing
}

}  // namespace corvane::net::imap
