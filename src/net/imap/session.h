// The IMAP4rev1 client core: one connection over implicit TLS or STARTTLS, tagged
// commands with their responses, argument quoting, LOGIN, SELECT, NOOP and LOGOUT.
//
// ImapSession is a blocking single-connection object that knows nothing of threads: it is
// owned by one task at a time and moved, never shared. Every network wait is bounded by
// 25 s on the session's clock; there is no overall deadline per command, but a response
// is bounded to 32 MiB and 50,000 untagged lines, and each line to 262,144 bytes.
//
// Failures carry the fixed texts below (some German, some English, not following the UI
// language); their kind is kTransport for connection trouble, kRefused for a server's
// NO/BAD, kMalformed for a broken or oversized response, kLocal for bad arguments. After
// any failure the protocol state cannot be trusted: drop the session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "runtime/clock.h"
#include "net/imap/response_parser.h"

namespace corvane::net::imap {

inline constexpr auto kImapWait = std::chrono::seconds(25);

// The IMAP part of an account record, as stored (accounts::imap_account builds it).
struct ImapAccount {
  std::string id;
  std::optional<std::string> imap_host;
  std::optional<std::uint16_t> imap_port;
  std::optional<std::string> imap_tls;
  std::optional<std::string> username;
  std::string email;
};

struct ImapParams {
  std::string host;          // trimmed
  std::uint16_t port = 993;
  std::string tls_mode = "tls";  // "starttls" in any letter case selects STARTTLS
  std::string login;
};

// "IMAP-Host fehlt" when the account has no host (or only blanks). Pure.
Result<ImapParams> imap_params(const ImapAccount& account);

// One address to connect to: a numeric IPv4 or IPv6 address and a port.
struct ImapEndpoint {
  std::string address;
  std::uint16_t port = 0;
};
// Turns a host name into the addresses to try, in order; an error carries the cause.
using ImapResolver =
    std::function<Result<std::vector<ImapEndpoint>>(const std::string& host, std::uint16_t port)>;

// How connections are made. Production code uses the defaults; tests may hand in a
// manual clock, a CA file of their own to trust next to the system store, and a resolver.
struct ImapConnectOptions {
  runtime::Clock* clock = nullptr;  // nullptr: the system clock
  std::string extra_ca_file;        // tests only; never a user setting
  // A stop request ends every wait of the connect, and of the session it opens, within
  // 100 ms with Error::cancelled() (ErrorKind::kCancelled).
  std::stop_token stop{};
  ImapResolver resolver{};  // empty: the system resolver; tests only
};

class ImapStream;

// One connected (and, after imap_login, authenticated) IMAP connection.
class ImapSession {
 public:
  ImapSession(ImapSession&&) noexcept;
  ImapSession& operator=(ImapSession&&) noexcept;
  ~ImapSession();  // closes the connection without LOGOUT

  std::uint32_t tag_counter = 0;  // number of the last tag used
  // Tagged replies read on this connection (OK or not). A failure with this count
  // unchanged since an operation began happened before the server answered any of it.
  std::uint64_t tagged_replies = 0;
  // Server name of the mailbox selected on this connection, kept by the pooled operations.
  std::optional<std::string> selected_mailbox;
  // Capabilities the server announced (upper case), from the greeting, LOGIN's tagged OK
  // or a CAPABILITY response; empty until known.
  std::set<std::string> capabilities;
  // The hierarchy delimiter of the personal namespace once a LIST reported it.
  std::optional<std::string> delimiter;

  bool has_capability(std::string_view name) const;
  // The token whose stop request ends this session's waits (Error::cancelled()); a
  // pooled session gets the token of the operation that holds it.
  void set_stop_token(std::stop_token stop);

  // Internal plumbing, used by the command layer.
  ImapStream& stream() { return *stream_; }
  ImapResponseParser& parser() { return parser_; }
  runtime::Clock& clock();
  ImapSession(std::unique_ptr<ImapStream> stream, std::uint32_t tag_counter);

 private:
  std::unique_ptr<ImapStream> stream_;
  ImapResponseParser parser_;
};

// Opens the connection, runs TLS (implicit or after STARTTLS) and reads the greeting.
Result<ImapSession> imap_connect(const ImapParams& params, const ImapConnectOptions& options = {});

// The next line from the server (up to and including LF, literals not interpreted):
// (bytes taken, text). (0, "") when the server closed the connection before any byte;
// a partial line at the end of the stream is returned as it is.
Result<std::pair<std::size_t, std::string>> imap_read_line(ImapSession& session);
// The same without waiting: nothing when no whole line has arrived yet.
Result<std::optional<std::pair<std::size_t, std::string>>> imap_read_line_now(ImapSession& session);
// The next whole response with its literals as raw bytes; an empty raw at end of stream.
Result<ImapResponseLine> imap_read_response(ImapSession& session);

// Writes "<tag> <command>\r\n"; refuses NUL, CR and LF in the command.
Status imap_write_command(ImapSession& session, std::string_view tag, std::string_view command);
// Writes bytes, 25 s for each wait without progress ("IMAP Schreib-Timeout").
Status imap_write_deadline(ImapSession& session, std::string_view bytes);
// Writes go straight to the socket; this only exists for callers that pair it with writes.
Status imap_flush_deadline(ImapSession& session);

// One argument or piece of a command: text sent as it is, or a literal whose bytes are
// sent after the server's continuation ("{n}") or at once where LITERAL+ allows ("{n+}").
struct ImapPart {
  std::string bytes;
  bool literal = false;
};

struct ImapResponse {
  std::vector<ImapResponseLine> lines;  // untagged lines and continuations, in order
  std::string completion;               // the tagged OK line, trimmed
};

// Runs one command (text without tag and CR LF) and returns the untagged lines as text,
// each with its CR LF; literal bytes in them are decoded like the rest of the line. The
// tagged reply's status word counts in any letter case; the end of the stream before it
// fails with "IMAP connection closed unexpectedly", followed by ": " and the server's BYE
// line when it sent one.
Result<std::vector<std::string>> imap_command(ImapSession& session, std::string_view command);
// The same with the raw response and the tagged completion line.
Result<ImapResponse> imap_command_raw(ImapSession& session, std::string_view command);
// A command built of parts, literals included.
Result<ImapResponse> imap_command_parts(ImapSession& session, const std::vector<ImapPart>& parts);

// Escapes backslash and double quote for a quoted string (the caller adds the quotes);
// refuses NUL, CR and LF.
Result<std::string> imap_quote(std::string_view text);
// A mailbox name or other astring argument: a quoted string, or a literal when the name
// holds 8-bit bytes that a quoted string cannot carry. Refuses NUL, CR and LF.
Result<ImapPart> imap_astring(std::string_view text);

// LOGIN with both values as astrings: quoted, or literals when they hold 8-bit bytes
// (non-synchronising under LITERAL+). The buffers that hold the password are wiped when
// it is done. The capabilities of its tagged OK are kept; when the server announced none,
// CAPABILITY is asked once.
Status imap_login(ImapSession& session, std::string_view login, std::string_view password);

struct ImapSelectInfo {
  std::uint64_t exists = 0;                 // the last "* n EXISTS", 0 without one
  std::optional<std::uint32_t> uid_validity;  // from "* OK [UIDVALIDITY n]"
  // From "* OK [HIGHESTMODSEQ n]", which servers send once CONDSTORE is enabled.
  std::optional<std::uint64_t> highest_modseq;
};
// SELECT of a mailbox by server name; leaves selected_mailbox alone.
Result<ImapSelectInfo> imap_select(ImapSession& session, std::string_view mailbox);

Status imap_noop(ImapSession& session);
// LOGOUT; callers ignore the outcome and then drop the session.
void imap_logout(ImapSession& session);

// Parses "[CAPABILITY ...]" in a line or an untagged "* CAPABILITY ..." line into `out`.
bool parse_capabilities(std::string_view line, std::set<std::string>* out);

}  // namespace corvane::net::imap
