/*
 * Runs the push supervisor on its own thread, with callbacks that synchronise an account and
 * refresh the unread badge. The service shares ownership of the state objects these use, and its
 * destructor waits for the thread before they are released.
 */
#include "app/push.h"

#include <utility>

#include "app/first_sync.h"
#include "core/log.h"
#include "mail/unread_badge.h"
#include "sync/account_sync.h"

namespace corvane::app {

PushService::PushService(App& app, AppState& state, runtime::Clock& clock,
                         std::unique_ptr<net::http::EventStreamTransport> transport)
    : db_(state.db),
      vault_(state.vault),
      sessions_(state.sessions),
      unlock_(state.unlock_notifier),
      push_state_(state.push_state),
      transport_(std::move(transport)) {
  const sync::AccountSyncContext sync_ctx = account_sync_context(app, state);
  // Built from the members, not from the state, so what it refers to lives as long as the service.
  ctx_ = std::make_unique<sync::PushContext>(sync::PushContext{
      app, *db_, *vault_, *sessions_, clock, *push_state_, *transport_,
      [sync_ctx](const std::string& account_id, std::stop_token stop) {
        return sync::run_account_sync(sync_ctx, account_id, std::move(stop));
      },
      [&app, db = db_.get()] { mail::show_unread_badge(app, *db); },
      {}});
  // Started last, because the supervisor dereferences the context at once.
  thread_ = std::jthread([this](std::stop_token stop) {
    runtime::set_current_thread_name("jmap-push-sup");
    sync::run_jmap_push_supervisor(*ctx_, *unlock_, std::move(stop));
  });
}

PushService::~PushService() {
  // The stop comes before the join, which would otherwise wait for a supervisor nobody told to
  // end.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<PushService> start_jmap_push(App& app, AppState& state, runtime::Clock& clock) {
  Result<std::shared_ptr<net::http::HttpClient>> client = sync::build_push_http_client(*state.sessions);
  // Push is optional: setup stores the null pointer and carries on.
  if (!client.ok()) {
    spdlog::warn("JMAP push unavailable: {}", client.error().text());
    return nullptr;
  }
  return std::make_shared<PushService>(app, state, clock,
                                       net::http::http_event_stream_transport(*std::move(client)));
}

}  // namespace corvane::app
