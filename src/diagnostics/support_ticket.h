// Support tickets: a category, subject and description from the main window, optionally
// with the diagnostics report and the pending crash reports. Route 1 posts the ticket to
// the maker's support server; when that fails for any reason, route 2 posts a shorter form
// through the user's first enabled Corvane server account. When both fail the caller sees
// route 1's message. The messages are German only. The subject and description the user
// typed are cleaned with redact_sensitive_text on both routes, as the report is.
//
// Thread-safety: any number of tickets may run at once; the support client is built once
// per server setting and shared. Runs blocking network and file work: call it from a
// command task or the blocking pool.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/account.h"
#include "core/result.h"
#include "diagnostics/diagnostics_state.h"
#include "storage/db_state.h"
#include "storage/vault.h"
#include "net/http/http_client.h"
#include "net/http/session_pool.h"

namespace corvane::diagnostics {

// The support server of this build (CMake setting CORVANE_SUPPORT_HOST).
std::string_view default_support_host();

struct SupportReportRequest {
  std::string category;
  std::string subject;
  std::string description;
  std::string reporter_email;
  std::string reporter_name;
  std::string current_view;
  std::string language;
  bool include_diagnostics = true;
  bool include_crash = true;
};

// Required keys category, subject, description; the rest optional but, when present, of
// the right type (null refused). Errors are the JSON reader's texts; a value that is no
// object: "invalid type: expected struct SupportReportRequest".
[[nodiscard]] Result<SupportReportRequest> support_request_from_json(const nlohmann::json& value);

struct SupportTicketResult {
  std::string ticket_number;
  std::string reference;
  std::string routed_via;
};

// Keys in the order ticketNumber, reference, routedVia.
nlohmann::ordered_json support_result_json(const SupportTicketResult& result);

struct SupportServer {
  std::string host;  // also the route 1 routedVia and part of the connection message
  net::http::TestTransport test_transport;  // tests only
};

struct SupportTicketServices {
  std::shared_ptr<storage::DbState> db;
  std::shared_ptr<storage::CredentialVault> vault;
  std::shared_ptr<net::http::HttpSessionPool> sessions;
  std::shared_ptr<DiagnosticsState> diagnostics;
  SupportServer server{std::string(default_support_host()), {}};
};

[[nodiscard]] Result<SupportTicketResult> submit_support_ticket(const SupportTicketServices& services,
                                                                const SupportReportRequest& request);
[[nodiscard]] Result<SupportTicketResult> submit_via_support_server(
    const SupportTicketServices& services, const SupportReportRequest& request);
std::optional<SupportTicketResult> submit_via_server_account(const SupportTicketServices& services,
                                                             const SupportReportRequest& request);

// The installation id in "support-client-id": the stored UUID text (trimmed) when it is
// one, else a new lower-case version 4 UUID written there with mode 0600 (a failed write
// is ignored). Never fails.
std::string load_or_create_support_client_id(const std::filesystem::path& data_dir);
// 32 hex digits, the hyphenated form, in braces, or after "urn:uuid:".
bool is_uuid_text(std::string_view text);
// "CV-XXXX-XXXX" over "0123456789ABCDEFGHJKMNPQRSTVWXYZ", each character uniform.
std::string generate_ticket_reference();
// The first enabled "corvane" account with a non-blank server URL.
std::optional<accounts::Account> first_server_account(const std::vector<accounts::Account>& accounts);

}  // namespace corvane::diagnostics
