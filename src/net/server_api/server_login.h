// Login to our server and the normalisation of a user-entered server address.
// Thread-safe free functions; texts are German only.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/secret.h"
#include "net/http/http_client.h"

namespace corvane::net::server_api {

// The API client: 30 s for the whole request, same-site redirects, our user agent.
// `test` is the test-only transport seam.
Result<std::shared_ptr<net::http::HttpClient>> build_api_http_client(const net::http::TestTransport& test = {});

// Scheme, "://", lower-cased host and a non-default port; "https://" is put in front of
// anything that does not begin with "http://" or "https://". Plain http only for
// localhost, 127.0.0.1 and [::1]. Errors (kMalformed): "Ungültige Server-URL: {}",
// "Server-Host fehlt", "Unverschlüsseltes HTTP ist für externe Server nicht zulässig
// (HTTPS erforderlich)."
Result<std::string> normalize_server_url(std::string_view url);

// POSTs the login and returns the session token. The request follows redirects only to
// the same origin, so the password never leaves for another host. Errors: the login
// texts ("corvane Anmeldung fehlgeschlagen ...", "TOTP_REQUIRED: ...", "corvane Server
// lieferte kein Sitzungstoken zurück."); Error::cancelled() once `stop` is raised.
Result<SecretString> server_login(const net::http::HttpClient& client, std::string_view base_url,
                                          std::string_view email, std::string_view password,
                                          std::optional<std::string_view> totp_code = std::nullopt,
                                          std::stop_token stop = {});

}  // namespace corvane::net::server_api
