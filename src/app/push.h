// The application's JMAP push: the event stream transport, the listeners' context over
// the app's state, and the supervisor's thread. Started once by setup; stopping it (or
// dropping it with the state) stops every listener and waits for them.
#pragma once

#include <memory>
#include <thread>

#include "app/app.h"
#include "app/app_state.h"
#include "runtime/clock.h"
#include "sync/jmap_push.h"

namespace corvane::app {

class PushService {
 public:
  // Starts the supervisor on a thread of its own. `clock` must outlive the service.
  PushService(App& app, AppState& state, runtime::Clock& clock,
              std::unique_ptr<net::http::EventStreamTransport> transport);
  ~PushService();
  PushService(const PushService&) = delete;
  PushService& operator=(const PushService&) = delete;

 private:
  std::shared_ptr<storage::DbState> db_;
  std::shared_ptr<storage::CredentialVault> vault_;
  std::shared_ptr<net::http::HttpSessionPool> sessions_;
  std::shared_ptr<runtime::Notifier> unlock_;
  std::shared_ptr<sync::PushState> push_state_;
  std::unique_ptr<net::http::EventStreamTransport> transport_;
  std::unique_ptr<sync::PushContext> ctx_;
  std::jthread thread_;
};

// The service over the push HTTP client (or nothing, logged, when that cannot be built).
std::shared_ptr<PushService> start_jmap_push(App& app, AppState& state, runtime::Clock& clock);

}  // namespace corvane::app
