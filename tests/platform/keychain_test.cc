/*
 * Puts keychain backends through storing, lookup and deletion, and checks that a missing item is a
 * successful, empty result while a refused or failed operation is an error. The backends are one
 * that holds nothing, the system one with its environment removed, and one in memory.
 */
#include "platform/keychain.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/memory_keychain.h"

namespace corvane::platform {
namespace {

TEST(KeychainTest, NoKeychainFindsNothingAndRefusesStores) {
  auto keychain = make_no_keychain();
  Result<std::optional<SecretString>> item = keychain->get_password("svc", "acct");
  ASSERT_TRUE(item.ok());
  EXPECT_FALSE(item->has_value());
  Status stored = keychain->set_password("svc", "acct", "secret");
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().text(), kNoKeychainText);
  EXPECT_TRUE(keychain->delete_password("svc", "acct").ok());
}

TEST(KeychainTest, WithoutSessionBusTheSystemKeychainIsNone) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  Saved saved[] = {{"DBUS_SESSION_BUS_ADDRESS", {}}, {"XDG_RUNTIME_DIR", {}}};
  // A variable that was not set keeps an empty value, so the last loop leaves it unset instead of
  // setting it to an empty string.
  for (Saved& s : saved) {
    if (const char* v = std::getenv(s.name)) s.value = v;
    ::unsetenv(s.name);
  }
  EXPECT_FALSE(connect_secret_service().ok());
  EXPECT_EQ(open_system_keychain()->backend_name(), "none");
  for (const Saved& s : saved) {
    if (s.value) ::setenv(s.name, s.value->c_str(), 1);
  }
}

TEST(KeychainTest, MemoryFakeTellsMissingFromFailing) {
  MemoryKeychain keychain;
  ASSERT_TRUE(keychain.set_password("svc", "acct", "one").ok());
  ASSERT_TRUE(keychain.set_password("svc", "acct", "two").ok());
  EXPECT_EQ(keychain.peek("svc", "acct"), "two");
  EXPECT_FALSE(keychain.get_password("svc", "other")->has_value());
  EXPECT_FALSE(keychain.get_password("other", "acct")->has_value());
  // The same lookup was an empty success before; with reads failing it must be an error.
  keychain.fail_reads(Error::message("keychain item is locked"));
  EXPECT_FALSE(keychain.get_password("svc", "other").ok());
}

}  // namespace
}  // namespace corvane::platform
