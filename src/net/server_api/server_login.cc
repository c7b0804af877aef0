/*
 * Turns a user-entered address into a base URL and exchanges e-mail, password and an optional
 * one-time code for a session token. server_login appends its path to the base URL as given and
 * does not check the scheme, so the rule about plain http holds for addresses that went through
 * normalize_server_url first. The password and code go into the JSON body and are scrubbed from
 * error texts built from the server's answer.
 */
#include "net/server_api/server_login.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/json_string.h"
#include "core/server_text.h"
#include "core/unicode.h"
#include "net/http/http_policy.h"
#include "net/http/url.h"

namespace corvane::net::server_api {
namespace {

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

Error login_error(std::string text, ErrorKind kind) { return Error::message(std::move(text), kind); }

}  // namespace

Result<std::shared_ptr<net::http::HttpClient>> build_api_http_client(const net::http::TestTransport& test) {
  net::http::HttpClientOptions options = net::http::api_client_options();
  options.test_transport = test;
  return net::http::HttpClient::create(std::move(options));
}

Result<std::string> normalize_server_url(std::string_view url) {
  std::string_view t = unicode::trim_whitespace(url);
  t = strip_trailing_slashes(t);
  std::string text(t);
  // The scheme is added before parsing so that a bare host parses as a URL. "localhost:8080"
  // therefore becomes https; plain http has to be typed out.
  if (text.rfind("http://", 0) != 0 && text.rfind("https://", 0) != 0) text = "https://" + text;
  auto parsed = net::http::parse_url(text);
  if (!parsed.ok()) {
    return Error::message("Ungültige Server-URL: " + std::string(url), ErrorKind::kMalformed);
  }
  if (parsed->host.empty()) return Error::message("Server-Host fehlt", ErrorKind::kMalformed);
  const std::string& host = parsed->host;
  if (parsed->scheme == "http" && host != "localhost" && host != "127.0.0.1" && host != "[::1]") {
    return Error::message(
        "Unverschlüsseltes HTTP ist für externe Server nicht zulässig (HTTPS erforderlich).",
        ErrorKind::kMalformed);
  }
  std::string out = parsed->scheme + "://" + host;
  if (!parsed->port.empty() && parsed->port != net::http::default_port(parsed->scheme)) {
    out += ":" + parsed->port;
  }
  return out;
}

Result<SecretString> server_login(const net::http::HttpClient& client, std::string_view base_url,
                                          std::string_view email, std::string_view password,
                                          std::optional<std::string_view> totp_code,
                                          std::stop_token stop) {
  const std::string url = std::string(strip_trailing_slashes(base_url)) + "/api/auth/login";
  net::http::HttpRequest request("POST", url);
  request.stop = std::move(stop);
  request.redirect_scope = net::http::RedirectScope::kSameOriginOnly;
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  std::string body;
  // Reserved up front so that no reallocation leaves an unwiped copy of the password.
  body.reserve(64 + 6 * (email.size() + password.size() + (totp_code ? totp_code->size() : 0)));
  body += "{\"email\":";
  append_json_string(body, email);
  body += ",\"password\":";
  append_json_string(body, password);
  body += ",\"staySignedIn\":true";
  if (totp_code) {
    const std::string_view code = unicode::trim_whitespace(*totp_code);
    // A blank code is left out, so an empty input field sends the same body as no code at all.
    if (!code.empty()) {
      body += ",\"totpCode\":";
      append_json_string(body, code);
    }
  }
  body += "}";
  request.body = std::move(body);  // the request wipes it when it goes

  auto response = client.send(request);
  if (!response.ok()) {
    // Cancellation passes through unchanged so that callers can tell a stop from a failed login.
    // Other transport errors keep their kind and carry the original text as detail.
    if (response.error().kind() == ErrorKind::kCancelled) return std::move(response).error();
    return login_error("corvane Anmeldung fehlgeschlagen (" + url + ")", response.error().kind())
        .with_detail(response.error().text());
  }
  const int status = response->status;
  // A body that is not JSON reads as null, which is no object: the checks below refuse it.
  Result<nlohmann::json> parsed = json::parse_strict(response->body);
  nlohmann::json doc = parsed.ok() ? std::move(parsed).value() : nlohmann::json();
  if (status < 200 || status > 299) {
    // A server or proxy may quote the login request back: never the password in the text.
    const std::string_view code = totp_code ? unicode::trim_whitespace(*totp_code) : std::string_view();
    if (doc.is_object() && doc.contains("message") && doc["message"].is_string()) {
      return login_error("corvane Anmeldung fehlgeschlagen: " +
                             scrub_server_text(doc["message"].get_ref<const std::string&>(),
                                               {password, code}),
                         ErrorKind::kRefused);
    }
    return login_error("corvane Anmeldung fehlgeschlagen (HTTP " + std::to_string(status) +
                           "): " + quote_server_body(response->body, {password, code}),
                       ErrorKind::kRefused);
  }
  const Error no_token = login_error("corvane Server lieferte kein Sitzungstoken zurück.",
                                     ErrorKind::kMalformed);
  if (!doc.is_object()) return no_token;
  // Tested before the token, because a 2xx answer that asks for the second factor may carry none
  // and would otherwise be reported as a missing token. A value that is false or no boolean is
  // passed over.
  if (auto it = doc.find("requiresTotp"); it != doc.end() && it->is_boolean() && it->get<bool>()) {
    return login_error("TOTP_REQUIRED: 6-stelliger 2FA-Code erforderlich.", ErrorKind::kRefused);
  }
  auto it = doc.find("token");
  // The second name is tried only when "token" is absent; a "token" that is present but no string
  // is refused below.
  if (it == doc.end()) it = doc.find("accessToken");
  if (it == doc.end() || !it->is_string()) return no_token;
  SecretString token(it->get_ref<std::string&>());
  // The token text also sits in the parsed document and in the raw body, so both are wiped. The
  // SecretString has to be built first, as it reads from the document's string.
  wipe_string(it->get_ref<std::string&>());
  wipe_string(response->body);
  return token;
}

}  // namespace corvane::net::server_api
