// The outbox passes that follow a synchronisation run beside it: a server that takes a
// message and never answers delays no synchronisation's answer, and the item still goes
// once the server answers again.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "accounts/account_store.h"
#include "app_fixture.h"
#include "send/compose_request.h"
#include "send/outbox_store.h"
#include "storage/vault.h"
#include "support/smtp_peer.h"

namespace corvane::app {
namespace {

using ::corvane::testing::SmtpPeer;
using ::corvane::testing::SmtpPeerMode;

template <class F>
bool wait_for(const F& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

TEST(OutboxSyncPeer, AStalledServerDelaysNoSynchronisation) {
  SmtpPeer stalled(SmtpPeerMode::kStartTls);
  app::SetupServices services;
  services.http_test = net::http::TestTransport{stalled.ca_file().string(), {}};
  testing::AppFixture fx(false, services);
  storage::DbState& db = *fx.state().db;

  accounts::Account slow;
  slow.id = "slow";
  slow.kind = accounts::AccountKind::kImapSmtp;
  slow.display_name = "Erika";
  slow.email = "erika@example.org";
  slow.smtp_host = "localhost";
  slow.smtp_port = static_cast<std::uint16_t>(stalled.port());
  slow.username = stalled.user();
  slow.color = "#000";
  ASSERT_TRUE(accounts::insert_account(db, slow).ok());
  ASSERT_TRUE(storage::vault_set_secret(*fx.state().vault, "slow", stalled.password()).ok());
  accounts::Account other = slow;
  other.id = "other";
  other.kind = accounts::AccountKind::kDemo;
  other.email = "demo@example.org";
  ASSERT_TRUE(accounts::insert_account(db, other).ok());

  send::ComposeRequest r;
  r.account_id = "slow";
  r.to = {"bob@example.net"};
  r.subject = "Hallo";
  r.text_body = "x";
  Result<mail::OutboxItem> item = send::queue_outbox_item(db, r, runtime::system_clock());
  ASSERT_TRUE(item.ok());
  stalled.hold_data_forever();

  // The first synchronisation starts the pass of the stalled account's outbox and answers.
  app::CommandAnswer first = fx.call("main", "sync_account", {{"accountId", "other"}});
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_TRUE(wait_for([&] { return stalled.data_count() == 1; })) << "the pass never reached the server";

  // While that server holds the message, further synchronisations answer at once.
  for (int i = 0; i < 2; ++i) {
    app::CommandAnswer again = fx.call("main", "sync_account", {{"accountId", "other"}});
    ASSERT_TRUE(again.ok) << again.error;
  }
  EXPECT_TRUE(stalled.received().empty());
  EXPECT_EQ(stalled.data_count(), 1);

  stalled.hold_data(0);
  EXPECT_TRUE(wait_for([&] {
    Result<bool> queued = send::outbox_item_exists(db, item->id);
    return queued.ok() && !*queued;
  }));
  EXPECT_EQ(stalled.received().size(), 1u);
}

}  // namespace
}  // namespace corvane::app
