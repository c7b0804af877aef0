// One process per data folder: the lock, the hand-over and their time limits, with two
// SingleInstance objects standing for two processes (the lock belongs to the open file,
// so a second object in this process is refused like a second process).
#include "app/shell/single_instance.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/data_dir.h"
#include "support/temp_dir.h"

namespace corvane::app::shell {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

EnvLookup env_with(std::optional<std::string> runtime_dir) {
  return [runtime_dir](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "XDG_RUNTIME_DIR") return runtime_dir;
    return std::nullopt;
  };
}

// Quick limits, so a test of "no answer" ends soon.
InstanceTimeouts quick() {
  InstanceTimeouts t;
  t.client_io = milliseconds(300);
  t.serve_total = milliseconds(300);
  t.wait_for_holder = milliseconds(800);
  return t;
}

int connect_raw(const fs::path& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  return fd;
}

TEST(InstanceSocketPath, KeyedOnTheDataFolderAndAlwaysShortEnough) {
  testing::TempDir tmp;
  const EnvLookup env = env_with((tmp / "run").string());
  const fs::path a = instance_socket_path(env, tmp / "a");
  const fs::path b = instance_socket_path(env, tmp / "b");
  EXPECT_NE(a, b);
  EXPECT_EQ(a, instance_socket_path(env, tmp / "x" / ".." / "a"));
  EXPECT_EQ(a.parent_path(), tmp / "run" / "corvane-desktop");
  EXPECT_EQ(a.extension(), ".sock");
  EXPECT_EQ(a.filename().string().size(), 16u + 5u);

  // Without a runtime folder the socket lives in the data folder.
  EXPECT_EQ(instance_socket_path(env_with(std::nullopt), tmp / "a").parent_path(),
            tmp / "a" / "run");

  // A runtime folder too long for a socket address falls back to a short path, never to
  // no socket at all.
  const std::string deep = (tmp / std::string(120, 'r')).string();
  const fs::path fallback = instance_socket_path(env_with(deep), tmp / "a");
  EXPECT_LT(fallback.native().size(), sizeof(sockaddr_un{}.sun_path));
  EXPECT_EQ(fallback.parent_path(), fs::path("/tmp/corvane-desktop-" + std::to_string(::getuid())));
  EXPECT_EQ(fallback.filename(), a.filename());
}

TEST(SingleInstance, ALaterLaunchOnTheSameDataFolderHandsOverAndTheSocketGoesAtStop) {
  testing::TempDir tmp;
  const fs::path data = tmp / "data";
  const fs::path socket = tmp / "run" / "one.sock";
  std::promise<LaunchRequest> got;
  SingleInstance first;
  Result<SingleInstance::Role> role =
      first.claim(data, socket, {{"prog"}, "/"}, [&](LaunchRequest r) { got.set_value(r); });
  ASSERT_TRUE(role.ok()) << role.error().text();
  EXPECT_EQ(*role, SingleInstance::Role::kFirst);
  EXPECT_EQ(storage::read_lock_note(data), socket.string());

  // The later launch finds the socket through the lock file, wherever its own runtime
  // folder would have put it.
  SingleInstance second;
  Result<SingleInstance::Role> later = second.claim(
      data, tmp / "elsewhere" / "two.sock", {{"prog", "mailto:a@b.example"}, "/home"}, nullptr);
  ASSERT_TRUE(later.ok()) << later.error().text();
  EXPECT_EQ(*later, SingleInstance::Role::kHandedOver);
  LaunchRequest launch = got.get_future().get();
  EXPECT_EQ(launch.args, (std::vector<std::string>{"prog", "mailto:a@b.example"}));
  EXPECT_EQ(launch.cwd, "/home");
  EXPECT_FALSE(fs::exists(tmp / "elsewhere" / "two.sock"));

  EXPECT_TRUE(fs::exists(fs::symlink_status(socket)));
  first.stop();
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

TEST(SingleInstance, AHolderThatDoesNotAnswerIsRefusedInBoundedTime) {
  testing::TempDir tmp;
  const fs::path data = tmp / "data";
  fs::create_directories(data);
  // A holder that listens but never accepts stands for a stopped first instance.
  Result<std::optional<storage::DataDirLock>> held = storage::DataDirLock::try_acquire(data);
  ASSERT_TRUE(held.ok() && held->has_value());
  const fs::path socket = tmp / "stuck.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_TRUE((*held)->publish(socket.native()).ok());

  SingleInstance later(quick());
  Result<SingleInstance::Role> role = later.claim(data, tmp / "later.sock", {{"prog"}, "/"}, nullptr);
  ASSERT_FALSE(role.ok());
  EXPECT_EQ(role.error().text(), kInstanceNotAnsweringText);
  // It never became a holder itself.
  EXPECT_FALSE(fs::exists(tmp / "later.sock"));
  ::close(listener);
}

TEST(SingleInstance, ATricklingClientCannotHoldUpTheNextLaunch) {
  testing::TempDir tmp;
  const fs::path data = tmp / "data";
  const fs::path socket = tmp / "one.sock";
  InstanceTimeouts server = quick();
  std::promise<void> handed;
  SingleInstance first(server);
  ASSERT_TRUE(first.claim(data, socket, {{"prog"}, "/"}, [&](LaunchRequest) { handed.set_value(); })
                  .ok());

  // One byte every 100 ms, for far longer than any time limit here, until the server
  // hangs up. The next launch starts once the server has read the first byte: it is busy
  // with the trickler by then.
  std::atomic<bool> done{false};
  std::promise<void> trickling;
  std::thread trickler([&] {
    int fd = connect_raw(socket);
    int i = 0;
    for (; i < 200 && !done; ++i) {
      if (::send(fd, "[", 1, MSG_NOSIGNAL) != 1) break;
      if (i == 0) {
        // Unread bytes of the socket (SIOCOUTQ); a hang guard of 10 s.
        int unread = 1;
        for (int k = 0; k < 5000 && unread > 0 && ::ioctl(fd, SIOCOUTQ, &unread) == 0; ++k) {
          std::this_thread::sleep_for(milliseconds(2));
        }
        trickling.set_value();
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
    if (i == 0) trickling.set_value();  // it never got its first byte out
    ::close(fd);
  });
  trickling.get_future().wait();

  SingleInstance second;  // default client limits
  Result<SingleInstance::Role> role = second.claim(data, tmp / "two.sock", {{"prog"}, "/"}, nullptr);
  done = true;
  trickler.join();
  ASSERT_TRUE(role.ok()) << role.error().text();
  EXPECT_EQ(*role, SingleInstance::Role::kHandedOver);
  handed.get_future().wait();
}

// A socket that cannot be set up costs the hand-over, never the protection: the lock is
// held all the same, and a later launch is refused instead of running beside it.
TEST(SingleInstance, WithoutASocketTheDataFolderStaysLocked) {
  testing::TempDir tmp;
  const fs::path data = tmp / "data";
  { std::ofstream(tmp / "not-a-folder") << "x"; }
  SingleInstance first(quick());
  Result<SingleInstance::Role> role =
      first.claim(data, tmp / "not-a-folder" / "one.sock", {{"prog"}, "/"}, nullptr);
  ASSERT_TRUE(role.ok()) << role.error().text();
  EXPECT_EQ(*role, SingleInstance::Role::kFirst);

  SingleInstance second(quick());
  Result<SingleInstance::Role> later = second.claim(data, tmp / "two.sock", {{"prog"}, "/"}, nullptr);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().text(), kInstanceNotAnsweringText);
}

TEST(SingleInstance, ALinkedLockFileRefusesTheStart) {
  testing::TempDir tmp;
  const fs::path data = tmp / "data";
  fs::create_directories(data);
  fs::create_symlink(tmp / "elsewhere", data / storage::kLockFileName);
  SingleInstance instance(quick());
  Result<SingleInstance::Role> role = instance.claim(data, tmp / "one.sock", {{"prog"}, "/"}, nullptr);
  ASSERT_FALSE(role.ok());
  EXPECT_EQ(role.error().text(), "refusing a symbolic link");
  EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
}

}  // namespace
}  // namespace corvane::app::shell
