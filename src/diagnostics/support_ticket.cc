/*
 * Sends a support ticket and returns its number, the server's reference and the route that carried
 * it. Both routes follow one pattern: the typed text is redacted, the diagnostics or crash text is
 * joined on, the whole is cut to one limit and posted as JSON. They share no state during a
 * submission, so the second route gathers its data afresh. Crash reports are deleted only once a
 * route has succeeded, which is why they are still there for the second route after the first has
 * failed. The remaining helpers supply the installation id, the ticket number and the account to
 * use.
 */
#include "diagnostics/support_ticket.h"

#include <array>
#include <chrono>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "accounts/account_store.h"
#include "config/app_context.h"
#include "config/platform_names.h"
#include "core/ascii.h"
#include "core/files.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/random.h"
#include "core/time.h"
#include "core/unicode.h"
#include "diagnostics/crash_reports.h"
#include "diagnostics/error_log_record.h"
#include "diagnostics/redact.h"
#include "diagnostics/report.h"
#include "mail/write_back.h"
#include "net/http/http_policy.h"
#include "net/http/session_pool.h"
#include "net/server_api/server_request.h"
#include "runtime/clock.h"
#include "storage/atomic_file.h"

#ifndef CORVANE_SUPPORT_HOST
#define CORVANE_SUPPORT_HOST "support.corvane.de"
#endif

namespace corvane::diagnostics {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTicketPath = "/api/support/tickets";
constexpr std::string_view kClientIdFile = "support-client-id";
// 32 characters: ten digits and 22 letters, with I, L, O and U left out. generate_ticket_reference
// relies on the length dividing 256, so adding or removing a character would make some characters
// more likely than others.
constexpr std::string_view kTicketAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// The shell and its major version, as the support server records the "browser".
constexpr std::string_view kShellName = "corvane-shell 2";
// Applies to the typed text and the attachment together, after they have been joined.
constexpr std::size_t kDescriptionChars = 4950;
// Applies to each crash separately, so a single long backtrace cannot use up the room of the next
// one.
constexpr std::size_t kTicketBacktraceChars = 900;

const char* const kSubjectTooShort = "Bitte geben Sie einen Betreff mit mindestens 3 Zeichen ein.";
const char* const kDescriptionTooShort =
    "Bitte beschreiben Sie Ihr Anliegen mit mindestens 10 Zeichen.";
const char* const kRateLimited =
    "Zu viele Meldungen in kurzer Zeit (Rate-Limit). Bitte versuchen Sie es später erneut.";

// Returns a copy, so the result stays valid after the text it was cut from is gone.
std::string trimmed(std::string_view text) { return std::string(unicode::trim_whitespace(text)); }

// Tolerates blanks and capitals, so " Crash " becomes "crash". Unknown or empty input is filed as
// a bug and is not an error.
std::string route1_category(std::string_view category) {
  std::string c = ascii::lower(trimmed(category));
  if (c == "crash" || c == "request" || c == "feedback" || c == "question") return c;
  return "bug";
}

// This route sends only three categories: a crash counts as a bug and feedback as a request. The
// comparison is exact, and whatever does not match is a bug.
std::string route2_category(std::string_view category) {
  if (category == "crash") return "bug";
  if (category == "request" || category == "feedback") return "request";
  if (category == "question") return "question";
  return "bug";
}

// The ticket's time is the app's (the session pool's clock), the system clock without one.
std::string now_rfc3339(const SupportTicketServices& services) {
  const runtime::Clock& clock = services.sessions ? services.sessions->clock() : runtime::system_clock();
  return format_rfc3339_utc(runtime::wall_nanos(clock));
}

// The ids come from the list read while the ticket was being built, so a report written during the
// send is not among those deleted afterwards.
std::vector<std::string> crash_ids(const std::vector<CrashReportEntry>& crashes) {
  std::vector<std::string> ids;
  for (const CrashReportEntry& crash : crashes) ids.push_back(crash.id);
  return ids;
}

// The attachment for a ticket that wants crash reports but no diagnostics report.
std::string crash_only_text(const std::vector<CrashReportEntry>& crashes) {
  // Without crashes the text is empty, with no lone heading, and the caller then adds no separator
  // either.
  if (crashes.empty()) return {};
  std::string text = "\n--- Absturzbericht ---\n";
  // Two reports at most: five pending ones give two entries, a single one gives one.
  for (std::size_t i = 0; i < std::min<std::size_t>(crashes.size(), 2); ++i) {
    const CrashReportEntry& c = crashes[i];
    // Time, location and message are flattened so that each entry keeps a one-line head; only the
    // backtrace below it may span lines.
    text += fmt::format("[{}] Ort={} Meldung={}\n{}\n", flatten_line_breaks(c.timestamp_utc),
                        flatten_line_breaks(c.location), flatten_line_breaks(c.message),
                        truncate_chars(c.backtrace, kTicketBacktraceChars));
  }
  return text;
}

// What the user typed goes through the same cleaning as the report it travels with: a
// password pasted into the description must not reach the support server.
std::string typed_description(std::string_view typed) {
  // Route 1 measures the minimum length on this result, so blanks around the text do not count
  // towards it.
  return trimmed(redact_sensitive_text(trimmed(typed)));
}

// A locked store or a failed query gives 0 and does not stop the ticket, so 0 can also mean that
// the count is unknown.
std::size_t account_count(storage::DbState& db) {
  if (db.locked.load()) return 0;
  Result<std::vector<accounts::Account>> list = accounts::list_accounts_with_unread(db);
  return list.ok() ? list->size() : 0;
}

// The support client, built on first use for a server setting and kept afterwards.
Result<std::shared_ptr<net::http::HttpClient>> support_client(const SupportServer& server) {
  // The client and the key it was built for belong together: both are read and replaced under the
  // one mutex.
  struct Kept {
    Mutex mu;
    std::shared_ptr<net::http::HttpClient> client GUARDED_BY(mu);
    std::string client_key GUARDED_BY(mu);
  };
  // Never deleted, so no destructor runs at exit while another thread may still be using the mutex
  // or the client. The static initialisation itself is thread-safe in C++.
  static Kept* kept = new Kept();
  // The key covers the host and every transport setting named here, one per line. If any of them
  // changes, the keys differ and the kept client is not reused.
  std::string key = server.host + "\n" + server.test_transport.extra_ca_file;
  for (const std::string& entry : server.test_transport.connect_to) key += "\n" + entry;
  {
    // The lock ends with this block, so building a client below does not hold up other tickets.
    MutexLock lock(kept->mu);
    if (kept->client && kept->client_key == key) return kept->client;
  }
  // Apart from the transport settings these options are constants. One that starts to vary must
  // also go into the key, or a kept client would carry on with the old value.
  net::http::HttpClientOptions options;
  options.redirect_policy = net::http::same_site_redirect_policy;
  options.user_agent = std::string("corvane-desktop/") + config::kVersion;
  options.connect_timeout = std::chrono::seconds(10);
  options.total_timeout = std::chrono::seconds(20);
  options.https_only = true;
  options.test_transport = server.test_transport;
  // A failed build returns here and stores nothing, so the next ticket tries again.
  CV_ASSIGN_OR_RETURN(std::shared_ptr<net::http::HttpClient> built, net::http::HttpClient::create(options));
  MutexLock lock(kept->mu);
  // Checked a second time because another thread may have stored a client while the lock was free.
  // With the same key its client stays and the one built here is dropped; with another key it is
  // replaced, and tickets already using it hold their own shared_ptr.
  if (!kept->client || kept->client_key != key) {
    kept->client = built;
    kept->client_key = key;
  }
  return kept->client;
}

// A body that is no valid JSON becomes null, so it is the HTTP status alone that decides whether
// the ticket was accepted.
nlohmann::json parse_body(const std::string& body) {
  Result<nlohmann::json> parsed = json::parse_strict(body);
  return parsed.ok() ? *parsed : nlohmann::json(nullptr);
}

// With required false only a missing key is forgiven and gives an empty string. A key that is
// present goes through the same strict reader as a required one.
Result<std::string> text_field(const nlohmann::json& value, std::string_view key, bool required) {
  if (!required && !value.contains(key)) return std::string();
  return json::required_string(value, key);
}

}  // namespace

std::string_view default_support_host() { return CORVANE_SUPPORT_HOST; }

// Fields are read in a fixed order and the first error ends the reading: if both subject and
// description are missing, the error is about the subject.
Result<SupportReportRequest> support_request_from_json(const nlohmann::json& value) {
  if (!value.is_object()) {
    return Error::message("invalid type: expected struct SupportReportRequest",
                          ErrorKind::kMalformed);
  }
  SupportReportRequest request;
  CV_ASSIGN_OR_RETURN(request.category, text_field(value, "category", true));
  CV_ASSIGN_OR_RETURN(request.subject, text_field(value, "subject", true));
  CV_ASSIGN_OR_RETURN(request.description, text_field(value, "description", true));
  CV_ASSIGN_OR_RETURN(request.reporter_email, text_field(value, "reporterEmail", false));
  CV_ASSIGN_OR_RETURN(request.reporter_name, text_field(value, "reporterName", false));
  CV_ASSIGN_OR_RETURN(request.current_view, text_field(value, "currentView", false));
  CV_ASSIGN_OR_RETURN(request.language, text_field(value, "language", false));
  // A missing flag keeps the struct's default of true, so diagnostics and crash reports are left
  // out only on an explicit false.
  if (value.contains("includeDiagnostics")) {
    CV_ASSIGN_OR_RETURN(request.include_diagnostics, json::required_bool(value, "includeDiagnostics"));
  }
  if (value.contains("includeCrash")) {
    CV_ASSIGN_OR_RETURN(request.include_crash, json::required_bool(value, "includeCrash"));
  }
  return request;
}

nlohmann::ordered_json support_result_json(const SupportTicketResult& result) {
  // ordered_json keeps the order of insertion, so the order of these assignments is the order of
  // the keys.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ticketNumber"] = result.ticket_number;
  out["reference"] = result.reference;
  out["routedVia"] = result.routed_via;
  return out;
}

// Needs services.db and services.diagnostics to be set, as route 1 uses both without a check.
// Route 2 starts only after route 1 has returned, so the two never post at the same time.
Result<SupportTicketResult> submit_support_ticket(const SupportTicketServices& services,
                                                  const SupportReportRequest& request) {
  Result<SupportTicketResult> first = submit_via_support_server(services, request);
  if (first.ok()) return first;
  // Route 2 reports failure as an empty optional without a reason, which leaves route 1's error as
  // the one to return.
  if (std::optional<SupportTicketResult> second = submit_via_server_account(services, request)) {
    return std::move(*second);
  }
  return first.error();
}

// The length checks come first, before crash files are read or anything is sent.
Result<SupportTicketResult> submit_via_support_server(const SupportTicketServices& services,
                                                      const SupportReportRequest& request) {
  std::string category = route1_category(request.category);
  // Redaction runs before the limit of 150 is applied. The other way round, a secret cut in two at
  // the limit might no longer be recognised.
  std::string subject = sanitize_report_field(redact_sensitive_text(request.subject), 150);
  // Counts Unicode scalars and not bytes: "äö" is four bytes in UTF-8 but only two characters, so
  // it is refused.
  if (unicode::count_scalars(subject) < 3) return Error::message(kSubjectTooShort);
  std::string description = typed_description(request.description);
  if (unicode::count_scalars(description) < 10) return Error::message(kDescriptionTooShort);

  std::vector<CrashReportEntry> crashes;
  // Stays empty when crash reports are not wanted, and the diagnostics report below is then built
  // without any.
  if (request.include_crash) crashes = read_pending_crash_reports(services.diagnostics->crash_dir);
  std::string attachment;
  // The diagnostics report already takes in the crashes, so the crash-only text is used just when
  // that report is switched off.
  if (request.include_diagnostics) {
    attachment = build_diagnostics_report(*services.db, snapshot_error_log(*services.diagnostics),
                                          crashes);
  } else if (request.include_crash) {
    attachment = crash_only_text(crashes);
  }
  if (!attachment.empty()) description += "\n\n" + attachment;
  // Cut after joining, so a long description leaves less room for the attachment: 4900 typed
  // characters and the two line breaks leave at most 48.
  description = truncate_chars(description, kDescriptionChars);

  // On this route the client chooses the number. It is sent along and returned at the end, while
  // the server's answer adds only the reference.
  std::string ticket_number = generate_ticket_reference();
  std::string client_id = load_or_create_support_client_id(services.diagnostics->data_dir);
  std::string email = unicode::to_lower(sanitize_report_field(request.reporter_email, 200));
  // A loose check: an address without "@" is sent as empty and does not stop the ticket.
  if (email.find('@') == std::string::npos) email.clear();
  std::string view = sanitize_report_field(request.current_view, 180);
  std::string language = sanitize_report_field(request.language, 8);

  // nlohmann::json keeps object keys sorted, which is the order the server expects.
  nlohmann::json body = {
      {"app", "desktop"},
      {"browser", fmt::format("{} / {} · {}", config::kPlatformOs, config::kPlatformArch, kShellName)},
      {"category", category},
      {"createdAt", now_rfc3339(services)},
      {"description", description},
      {"hostname", "desktop-client"},
      {"language", language.empty() ? "de" : language},
      {"mailboxes", account_count(*services.db)},
      {"reporterEmail", email},
      {"reporterName", sanitize_report_field(request.reporter_name, 120)},
      {"serverId", client_id},
      {"subject", subject},
      {"ticketNumber", ticket_number},
      {"tier", "desktop"},
      {"version", config::kVersion},
      {"view", view.empty() ? "desktop" : view},
  };

  CV_ASSIGN_OR_RETURN(std::shared_ptr<net::http::HttpClient> client, support_client(services.server));
  net::http::HttpRequest post("POST", "https://" + services.server.host + std::string(kTicketPath));
  post.headers.push_back({"Content-Type", "application/json"});
  post.body = json::write_compact(body);
  Result<net::http::HttpResponse> response = client->send(post);
  if (!response.ok()) {
    return Error::message(fmt::format("Verbindung zu {} fehlgeschlagen: {}", services.server.host,
                                      response.error().text()),
                          ErrorKind::kTransport);
  }
  // Parsed before the status is looked at, because a refusal takes its "error" text from the body
  // and a success its "reference".
  nlohmann::json answer = parse_body(response->body);
  // Any 2xx status is a success. A 503 with {"error":"busy"} ends as "Support-Server antwortete
  // mit HTTP 503 (busy).", while 429 has a message of its own.
  if (response->status < 200 || response->status > 299) {
    if (response->status == 429) return Error::message(kRateLimited, ErrorKind::kRefused);
    return Error::message(fmt::format("Support-Server antwortete mit HTTP {} ({}).",
                                      response->status, json::string_member(answer, "error", "unknown")),
                          ErrorKind::kRefused);
  }
  // Reached only after a 2xx answer. The result of the deletion is ignored, since the ticket has
  // been accepted and a leftover file must not turn that into a failure.
  if (request.include_crash) {
    (void)delete_crash_reports(services.diagnostics->crash_dir, crash_ids(crashes));
  }
  return SupportTicketResult{ticket_number, json::string_member(answer, "reference"),
                             services.server.host};
}

// Every way to fail gives an empty optional. The ticket number comes from the server here and is
// not generated.
std::optional<SupportTicketResult> submit_via_server_account(const SupportTicketServices& services,
                                                             const SupportReportRequest& request) {
  storage::DbState& db = *services.db;
  // The vault and the session pool are dereferenced below, so without them this route ends here.
  // Route 1 can do without both.
  if (db.locked.load() || !services.vault || !services.sessions) return std::nullopt;
  Result<std::vector<accounts::Account>> list = accounts::list_accounts_with_unread(db);
  if (!list.ok()) return std::nullopt;
  std::optional<accounts::Account> account = first_server_account(*list);
  if (!account) return std::nullopt;
  // Must stay alive until the request is done: the account reference and the view of the secret
  // used below both point into it.
  auto with_secret = accounts::load_account_with_secret(db, *services.vault, account->id);
  if (!with_secret) return std::nullopt;

  std::vector<CrashReportEntry> crashes;
  std::string attachment;
  if (request.include_diagnostics || request.include_crash) {
    if (request.include_crash) crashes = read_pending_crash_reports(services.diagnostics->crash_dir);
    attachment = "\n\n" + build_diagnostics_report(db, snapshot_error_log(*services.diagnostics),
                                                   crashes);
  }
  std::string description =
      truncate_chars(typed_description(request.description) + attachment, kDescriptionChars);
  // There is no separate version field in this shorter body, so the version travels as a prefix of
  // the subject.
  nlohmann::json body = {
      {"category", route2_category(request.category)},
      {"description", description},
      {"language", request.language},
      {"subject", std::string("[Desktop v") + config::kVersion + "] " +
                      trimmed(redact_sensitive_text(request.subject))},
      {"view", "desktop:" + request.current_view},
  };
  const accounts::Account& server_account = with_secret->first;
  Result<nlohmann::json> answer = net::server_api::server_api_request(
      *services.sessions, mail::account_ref(server_account), with_secret->second.view(), "POST",
      kTicketPath, body);
  if (!answer.ok() || !answer->is_object()) return std::nullopt;
  // An answer without a ticket number in text form counts as a failure, and the crash reports are
  // then kept.
  auto number = answer->find("ticketNumber");
  if (number == answer->end() || !number->is_string()) return std::nullopt;
  if (request.include_crash) {
    (void)delete_crash_reports(services.diagnostics->crash_dir, crash_ids(crashes));
  }
  // first_server_account checked the URL on the listed account, but this is the one loaded again
  // with its secret, where the URL is still optional.
  return SupportTicketResult{number->get<std::string>(), json::string_member(*answer, "reference"),
                             server_account.server_url.value_or("corvane Server")};
}

std::string load_or_create_support_client_id(const fs::path& data_dir) {
  fs::path path = data_dir / kClientIdFile;
  {
    // The inner block closes the file before it is replaced below.
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Unreadable, oversized or non-UTF-8 content is treated like a missing file and leads to a
      // new id.
      if (!in.bad() && text.size() <= 1024 && unicode::is_valid_utf8(text)) {
        std::string id = trimmed(text);
        // Returned in the form it was stored in; capitals, braces or a prefix are not normalised.
        if (is_uuid_text(id)) return id;
      }
    }
  }
  std::string id = new_uuid_v4();
  (void)create_private_dir(data_dir);
  // If the write fails, this ticket still gets its id, but the next call finds no file and makes a
  // different one.
  if (storage::write_file_atomic(path, storage::as_bytes(id)).ok()) {
    (void)restrict_file_permissions(path);
  }
  return id;
}

// Checks the form only; version and variant digits are not looked at.
bool is_uuid_text(std::string_view text) {
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  if (text.size() == 32) {
    for (char c : text) {
      if (!hex(c)) return false;
    }
    return true;
  }
  // Prefix and braces are alternatives. After "urn:uuid:", which is matched in lower case, exactly
  // 36 characters must remain, so a braced id behind the prefix is refused.
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The groups have 8, 4, 4, 4 and 12 digits, which puts the hyphens at 8, 13, 18 and 23 and
    // makes 32 + 4 = 36 characters.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !hex(text[i])) return false;
  }
  return true;
}

std::string generate_ticket_reference() {
  std::string out = "CV-";
  for (int i = 0; i < 8; ++i) {
    if (i == 4) out += '-';
    // 256 is a multiple of 32, so a uniform byte taken modulo 32 is uniform: rejection
    // sampling would never reject.
    std::uint8_t byte = 0;
    random_bytes(std::span<std::uint8_t>(&byte, 1));
    // A byte of 43 gives 43 % 32 = 11, which is 'B'. Eight such characters make 2^40 possible
    // references.
    out += kTicketAlphabet[byte % kTicketAlphabet.size()];
  }
  return out;
}

// The order of the list decides between several matches. The account is returned as a copy and
// does not depend on the list afterwards.
std::optional<accounts::Account> first_server_account(const std::vector<accounts::Account>& accounts) {
  for (const accounts::Account& account : accounts) {
    if (account.kind != accounts::AccountKind::kCorvane || !account.enabled) continue;
    // A URL of nothing but blanks counts as missing; the search then goes on with the next
    // account.
    if (!account.server_url || unicode::trim_whitespace(*account.server_url).empty()) continue;
    return account;
  }
  return std::nullopt;
}

}  // namespace corvane::diagnostics
