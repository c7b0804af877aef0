#include "app/shell/web_pages.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "core/random.h"

namespace corvane::app::shell {
namespace {

// The pages the transport serves until the web interface comes from the asset table.
constexpr std::string_view kIndexPage = R"(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>corvane Desktop</title></head>
<body>
<h1>corvane Desktop</h1>
<p id="status">...</p>
<script type="module" src="/app.js" nonce="__CV_SCRIPT_NONCE__"></script>
</body>
</html>
)";

constexpr std::string_view kAppScript = R"(// The page's bridge to the program: the window token from the URL fragment,
// commands as POST /ipc/<name>, events as a stream from /events.
const token = new URLSearchParams(location.hash.slice(1)).get('token') || '';
history.replaceState(null, '', location.pathname + location.search);
const auth = { Authorization: 'CVWindow ' + token };

export async function call(cmd, args = {}) {
  const r = await fetch('/ipc/' + encodeURIComponent(cmd), {
    method: 'POST', headers: { ...auth, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const answer = await r.json();
  if ('error' in answer) throw new Error(answer.error);
  return answer.ok;
}

export async function listen(onMessage) {
  const r = await fetch('/events', { headers: auth });
  const reader = r.body.pipeThrough(new TextDecoderStream()).getReader();
  let buffered = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buffered += value;
    let end;
    while ((end = buffered.indexOf('\n\n')) >= 0) {
      const block = buffered.slice(0, end);
      buffered = buffered.slice(end + 2);
      for (const line of block.split('\n')) {
        if (line.startsWith('data: ')) onMessage(JSON.parse(line.slice(6)));
      }
    }
  }
}

const status = document.getElementById('status');
call('get_settings').then(
  (s) => { status.textContent = s.language === 'de' ? 'Bereit.' : 'Ready.'; },
  (e) => { status.textContent = e.message; });
listen((m) => {
  if (m.shell === 'window-opened') window.open(m.url, m.label);
  if (m.shell === 'window-closed' && m.label !== 'main') return;
});
)";

struct Page {
  std::string_view body;
  std::string_view content_type;
};

const std::map<std::string, Page, std::less<>>& pages() {
  static const auto* table = new std::map<std::string, Page, std::less<>>{
      {"/index.html", {kIndexPage, "text/html"}},
      {"/app.js", {kAppScript, "text/javascript"}},
  };
  return *table;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

std::vector<std::string> split(std::string_view text, char at) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(at, start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string trimmed(std::string_view s) {
  std::size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
  return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::vector<std::string> fill_nonces(std::string& page) {
  std::vector<std::string> nonces;
  std::size_t at = 0;
  while ((at = page.find(kScriptNoncePlaceholder, at)) != std::string::npos) {
    std::array<std::uint8_t, 8> bytes;
    random_bytes(bytes);
    std::uint64_t n;
    std::memcpy(&n, bytes.data(), sizeof n);
    std::string nonce = std::to_string(n);
    page.replace(at, kScriptNoncePlaceholder.size(), nonce);
    at += nonce.size();
    nonces.push_back(std::move(nonce));
  }
  return nonces;
}

std::string page_policy(std::string_view policy, const std::vector<std::string>& nonces,
                        const std::vector<std::string>& script_hashes) {
  std::vector<std::string> directives;
  for (const std::string& raw : split(policy, ';')) {
    std::string d = trimmed(raw);
    if (d.empty()) continue;
    std::vector<std::string> words;
    for (const std::string& w : split(d, ' ')) {
      if (!w.empty()) words.push_back(w);
    }
    if (words.front() == "script-src" && (!nonces.empty() || !script_hashes.empty())) {
      if (std::find(words.begin() + 1, words.end(), "'self'") == words.end()) {
        words.push_back("'self'");
      }
      for (const std::string& n : nonces) words.push_back("'nonce-" + n + "'");
      for (const std::string& h : script_hashes) words.push_back(h);
    }
    std::string joined;
    for (const std::string& w : words) joined += (joined.empty() ? "" : " ") + w;
    directives.push_back(std::move(joined));
  }
  std::string out;
  for (const std::string& d : directives) out += (out.empty() ? "" : "; ") + d;
  return out;
}

PageReply serve_page(std::string_view url_path, std::string_view policy) {
  std::string_view raw = url_path.substr(0, url_path.find_first_of("?#"));
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decoded(raw);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const auto& table = pages();
  const Page* found = nullptr;
  std::string key;
  for (const std::string& candidate :
       {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
    auto it = table.find(candidate);
    if (it != table.end()) {
      found = &it->second;
      key = candidate;
      break;
    }
  }
  PageReply reply;
  if (!found) {
    reply.status = 500;
    reply.content_type = "text/plain";
    reply.body = fmt::format("asset not found: {}", path);
    return reply;
  }
  reply.body = std::string(found->body);
  reply.content_type = std::string(found->content_type);
  if (key.size() >= 5 && key.compare(key.size() - 5, 5, ".html") == 0) {
    std::vector<std::string> nonces = fill_nonces(reply.body);
    reply.csp = page_policy(policy, nonces, {});
  }
  return reply;
}

}  // namespace corvane::app::shell
