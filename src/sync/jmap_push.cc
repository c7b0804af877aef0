#include "sync/jmap_push.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <utility>

#include "accounts/account_store.h"
#include "config/app_context.h"
#include "core/json.h"
#include "core/log.h"
#include "core/unicode.h"
#include "mail/write_back.h"
#include "storage/database.h"
#include "storage/settings.h"
#include "net/http/http_policy.h"
#include "net/jmap/jmap_session.h"
#include "sync/jmap_mail_sync.h"

namespace corvane::sync {
namespace {

using nlohmann::json;
using std::chrono::seconds;

constexpr seconds kBackoffStart{3};
constexpr seconds kBackoffMax{60};
constexpr seconds kNoPasswordWait{30};
constexpr seconds kNoEventSourceWait{60};

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

bool notifications_wanted(storage::DbState& db) {
  Result<storage::AppSettings> settings = storage::load_app_settings(db);
  return !settings.ok() || settings->desktop_notifications;
}

bool push_kind(accounts::AccountKind kind) {
  return kind == accounts::AccountKind::kCorvane || kind == accounts::AccountKind::kJmap;
}

// A random part of a second, in whole milliseconds.
runtime::Clock::Duration random_jitter() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 999)(engine));
}

seconds doubled(seconds b) { return std::min(b * 2, kBackoffMax); }

// The stored state under `key` differs from `value`, or cannot be compared.
bool differs_from_stored(storage::DbState& db, const std::string& key, const std::string& value) {
  Result<std::optional<std::string>> stored = storage::get_setting(db, key);
  return !stored.ok() || !stored->has_value() || **stored != value;
}

class Listener {
 public:
  Listener(const PushContext& ctx, std::string account_id, std::stop_token stop)
      : ctx_(ctx), id_(std::move(account_id)), stop_(std::move(stop)) {}

  void run() {
    seconds b = kBackoffStart;
    while (!stop_.stop_requested()) {
      if (ctx_.db.locked.load() || storage::offline_mode_on(ctx_.db)) return;
      Result<std::optional<accounts::Account>> account = accounts::load_account(ctx_.db, id_);
      if (!account.ok() || !account->has_value()) return;
      const accounts::Account& a = **account;
      if (!a.enabled || !push_kind(a.kind)) return;

      std::optional<net::jmap::JmapSession> session;
      {
        Result<std::optional<SecretString>> secret = storage::vault_get_secret(ctx_.vault, id_);
        if (!secret.ok() || !secret->has_value()) {
          if (sleep(kNoPasswordWait)) return;
          continue;
        }
        net::AccountRef ref = mail::account_ref(a);
        ref.stop = stop_;  // a stalled discovery must not hold the listener's stop
        Result<net::jmap::JmapSession> got =
            net::jmap::get_jmap_session(ctx_.pool, ref, (*secret)->view());
        if (got.ok()) session = *std::move(got);
        // The password goes (wiped) here; the listener needs only the session.
      }
      if (!session) {
        if (backoff(b)) return;
        continue;
      }
      if (!session->event_source_url) {
        if (sleep(kNoEventSourceWait)) return;
        continue;
      }
      net::http::HttpRequest request("GET", push_event_source_url(*session->event_source_url));
      request.headers = {{"Accept", "text/event-stream"}};
      net::jmap::apply_jmap_auth(request, session->auth);
      Result<net::http::OpenedStream> opened = ctx_.transport.open(std::move(request), stop_);
      if (stop_.stop_requested()) return;
      if (!opened.ok()) {
        if (backoff(b)) return;
        continue;
      }
      if (opened->status == 401) ctx_.pool.invalidate_account_sessions(id_);
      if (!opened->stream) {
        if (backoff(b)) return;
        continue;
      }
      if (opened->status == 204) {
        // Some servers (Cyrus among them) answer their event source this way: no push
        // here, so the connection is never live and the scheduler keeps its pace.
        opened->stream.reset();
        b = kBackoffStart;
        if (sleep(kPushNoContentWait)) return;
        continue;
      }
      const runtime::Clock::TimePoint start = ctx_.clock.now();
      {
        PushRegistration live(ctx_.state, ctx_.desktop, id_);
        read(*opened->stream, session->mail_account_id);
        opened->stream.reset();
      }
      if (stop_.stop_requested()) return;
      if (ctx_.clock.now() - start >= kPushLiveResetAfter) b = kBackoffStart;
      if (backoff(b)) return;
    }
  }

 private:
  // True when stopped.
  bool sleep(runtime::Clock::Duration d) { return ctx_.clock.sleep_for(d, stop_); }
  bool backoff(seconds& b) {
    const bool stopped = sleep(b + (ctx_.jitter ? ctx_.jitter() : random_jitter()));
    b = doubled(b);
    return stopped;
  }

  // Reads the stream until it ends, fails, falls silent, overflows, the sessions are
  // reset, the store is locked or the application goes offline. Every piece at hand is
  // read before a synchronisation runs, and that one synchronisation covers them all.
  void read(net::http::EventStream& stream, const std::string& mail_account_id) {
    PushEventParser parser;
    bool seen = false;
    bool pending = false;
    runtime::Notifier& reset = ctx_.pool.reset_signal();
    const runtime::Notifier::Ticket reset_ticket = reset.ticket();
    bool oversized = false;
    // False when the connection is to be dropped.
    auto take = [&](const net::http::EventStream::Item& item) {
      if (item.kind != net::http::EventStream::Kind::kChunk) return false;
      if (!parser.append(item.data)) {
        oversized = true;
        return false;
      }
      while (std::optional<std::string> data = parser.next_state_data()) {
        pending = state_change_needs_sync(ctx_.db, id_, mail_account_id, *data, seen) || pending;
        seen = true;
      }
      oversized = parser.overflowed();
      return !oversized;
    };
    for (;;) {
      if (ctx_.db.locked.load() || storage::offline_mode_on(ctx_.db)) return;
      const runtime::Clock::TimePoint deadline = ctx_.clock.now() + kPushSilenceLimit;
      std::optional<net::http::EventStream::Item> item;
      for (;;) {
        const runtime::Notifier::Ticket ready_ticket = stream.ready().ticket();
        if (reset.ticket() != reset_ticket) return;
        item = stream.poll();
        if (item) break;
        const auto woke = runtime::Notifier::wait_any_until(
            {{&stream.ready(), ready_ticket}, {&reset, reset_ticket}}, ctx_.clock, deadline, stop_);
        if (woke != runtime::Notifier::WaitResult::kNotified) return;  // silence or stop
      }
      bool keep = take(*item);
      while (keep) {
        std::optional<net::http::EventStream::Item> more = stream.poll();
        if (!more) break;
        keep = take(*more);
      }
      // A stream that ended after announcing a change still gets its synchronisation; one
      // dropped for its size gets none.
      if (pending && !oversized) {
        pending = false;
        synchronise();
        if (stop_.stop_requested()) return;
      }
      if (!keep) return;
    }
  }

  void synchronise() {
    Result<std::int64_t> n = ctx_.run_sync(id_, stop_);
    if (!n.ok()) return;
    ctx_.desktop.emit("mail:updated", nullptr);
    if (ctx_.refresh_badge) ctx_.refresh_badge();
    if (*n >= 1 && notifications_wanted(ctx_.db)) {
      ctx_.desktop.notify("corvane Desktop", std::to_string(*n) + " neue E-Mail(s) eingegangen");
    }
  }

  const PushContext& ctx_;
  const std::string id_;
  std::stop_token stop_;
};

struct ListenerTask {
  std::shared_ptr<std::atomic<bool>> done;
  std::jthread thread;
};

}  // namespace

std::string push_event_source_url(std::string_view event_source_url) {
  std::string url(event_source_url);
  replace_all(url, "{types}", "Email,Mailbox,CalendarEvent,ContactCard");
  replace_all(url, "{closeafter}", "no");
  replace_all(url, "{ping}", "45");
  return url;
}

bool PushEventParser::append(std::string_view piece) {
  if (buffer_.size() + piece.size() > kPushLineBufferBytes) return false;
  buffer_.append(piece);
  return true;
}

std::optional<std::string> PushEventParser::next_state_data() {
  for (;;) {
    if (overflowed_) return std::nullopt;
    const std::size_t lf = buffer_.find('\n');
    if (lf == std::string::npos) return std::nullopt;
    std::string_view raw(buffer_.data(), lf);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string line = unicode::to_valid_utf8(raw);
    buffer_.erase(0, lf + 1);
    if (line.empty()) {
      std::optional<std::string> out;
      if (event_ == "state" && !data_.empty()) out = data_;
      event_.clear();
      data_.clear();
      if (out) return out;
    } else if (line.size() >= 6 && line.compare(0, 6, "event:") == 0) {
      event_ = std::string(unicode::trim_whitespace(std::string_view(line).substr(6)));
    } else if (line.size() >= 5 && line.compare(0, 5, "data:") == 0) {
      const std::string_view value = unicode::trim_whitespace(std::string_view(line).substr(5));
      if (data_.size() + 1 + value.size() > kPushEventDataBytes) {
        overflowed_ = true;
        buffer_.clear();
        event_.clear();
        data_.clear();
        return std::nullopt;
      }
      if (!data_.empty()) data_ += '\n';
      data_ += value;
    }
  }
}

bool state_change_needs_sync(storage::DbState& db, const std::string& account_id,
                             const std::string& mail_account_id, std::string_view data, bool seen) {
  Result<json> parsed = corvane::json::parse_strict(data);
  if (!parsed.ok() || !parsed->is_object()) return seen;
  auto changed = parsed->find("changed");
  if (changed == parsed->end() || !changed->is_object()) return seen;
  auto entry = changed->find(mail_account_id);
  if (entry == changed->end() || !entry->is_object()) return seen && !changed->empty();
  if (auto email = entry->find("Email"); email != entry->end() && email->is_string()) {
    if (differs_from_stored(db, jmap_email_state_key(account_id), email->get<std::string>())) return true;
  }
  if (auto mailbox = entry->find("Mailbox"); mailbox != entry->end() && mailbox->is_string()) {
    if (differs_from_stored(db, jmap_mailbox_state_key(account_id), mailbox->get<std::string>())) {
      return true;
    }
  }
  if (entry->contains("CalendarEvent") || entry->contains("ContactCard")) return seen;
  return false;
}

void run_jmap_push_listener(const PushContext& ctx, const std::string& account_id,
                            std::stop_token stop) {
  Listener(ctx, account_id, std::move(stop)).run();
}

void run_jmap_push_supervisor(const PushContext& ctx, runtime::Notifier& unlock_notifier,
                              std::stop_token stop) {
  std::map<std::string, ListenerTask> table;
  std::vector<ListenerTask> retired;  // stopped, ending in the background
  auto retire = [&](ListenerTask task) {
    task.thread.request_stop();
    retired.push_back(std::move(task));
  };
  auto reap = [&] {
    std::erase_if(retired, [](ListenerTask& t) { return t.done->load(); });
  };
  runtime::Notifier& reset = ctx.pool.reset_signal();
  bool first = true;
  while (!stop.stop_requested()) {
    const runtime::Notifier::Ticket reset_ticket = reset.ticket();
    const runtime::Notifier::Ticket unlock_ticket = unlock_notifier.ticket();
    if (first) {
      runtime::Notifier::wait_any_until({{&reset, reset_ticket}, {&unlock_notifier, unlock_ticket}},
                                        ctx.clock, ctx.clock.now() + kPushFirstPass, stop);
      first = false;
    } else if (ctx.db.locked.load()) {
      unlock_notifier.wait(unlock_ticket, stop);
    } else {
      runtime::Notifier::wait_any_until({{&reset, reset_ticket}, {&unlock_notifier, unlock_ticket}},
                                        ctx.clock, ctx.clock.now() + kPushPassInterval, stop);
    }
    if (stop.stop_requested()) break;
    reap();
    if (ctx.db.locked.load() || storage::offline_mode_on(ctx.db)) {
      for (auto& [id, task] : table) retire(std::move(task));
      table.clear();
      ctx.state.clear(ctx.desktop);
      continue;
    }
    Result<std::vector<accounts::Account>> accounts = accounts::query_accounts(ctx.db);
    std::vector<accounts::Account> list = accounts.ok() ? *std::move(accounts) : std::vector<accounts::Account>{};
    std::set<std::string> wanted;
    for (const accounts::Account& a : list) {
      if (a.enabled && push_kind(a.kind)) wanted.insert(a.id);
    }
    for (auto it = table.begin(); it != table.end();) {
      if (wanted.count(it->first)) {
        ++it;
      } else {
        retire(std::move(it->second));
        it = table.erase(it);
      }
    }
    for (const accounts::Account& a : list) {
      if (!wanted.count(a.id)) continue;
      auto it = table.find(a.id);
      if (it != table.end() && !it->second.done->load()) continue;
      if (it != table.end()) table.erase(it);  // ended: joined here
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::jthread thread([&ctx, id = a.id, done](std::stop_token s) {
        runtime::set_current_thread_name("jmap-push");
        run_jmap_push_listener(ctx, id, s);
        done->store(true);
      });
      table.emplace(a.id, ListenerTask{std::move(done), std::move(thread)});
    }
  }
  for (auto& [id, task] : table) task.thread.request_stop();
  for (ListenerTask& t : retired) t.thread.request_stop();
  table.clear();    // joins
  retired.clear();  // joins
}

Result<std::shared_ptr<net::http::HttpClient>> build_push_http_client(
    const net::http::HttpSessionPool& pool) {
  net::http::HttpClientOptions options;
  options.redirect_policy = &net::http::same_site_redirect_policy;
  options.user_agent = std::string("corvane-desktop/") + config::kVersion + " (JMAP EventSource)";
  options.connect_timeout = std::chrono::seconds(15);
  options.test_transport = pool.test_transport();
  return net::http::HttpClient::create(std::move(options));
}

}  // namespace corvane::sync
