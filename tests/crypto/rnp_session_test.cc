#include "crypto/rnp_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace corvane::crypto::rnp {
namespace {

// Sessions are made and ended on worker threads while the store and the fetchers open
// and close files on others. A session that closed a descriptor number after handing it
// to RNP (which closes it too) would close whatever another thread had opened under that
// number in between. Here threads keep files open and look at them while sessions come
// and go; every look must find its own file still open.
TEST(RnpSession, EndingASessionClosesNoDescriptorOfAnotherThread) {
  std::atomic<bool> done{false};
  std::atomic<int> lost{0};
  std::atomic<int> sessions_failed{0};

  std::vector<std::thread> holders;
  for (int t = 0; t < 3; ++t) {
    holders.emplace_back([&] {
      while (!done.load()) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        for (int look = 0; look < 50; ++look) {
          if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            lost.fetch_add(1);
            break;
          }
        }
        // A number another thread closed under us may be reused already; closing it
        // again would only spread the damage this test looks for.
        if (::fcntl(fd, F_GETFD) >= 0) ::close(fd);
      }
    });
  }

  std::vector<std::thread> makers;
  for (int t = 0; t < 3; ++t) {
    makers.emplace_back([&] {
      for (int i = 0; i < 400; ++i) {
        Result<Session> session = Session::create();
        if (!session.ok()) sessions_failed.fetch_add(1);
      }
    });
  }
  for (std::thread& m : makers) m.join();
  done.store(true);
  for (std::thread& h : holders) h.join();

  EXPECT_EQ(sessions_failed.load(), 0);
  EXPECT_EQ(lost.load(), 0) << "a descriptor of another thread was closed";
}

// A session leaves no descriptor behind: its log file is closed once, by whoever owns it.
TEST(RnpSession, SessionsLeaveNoDescriptorOpen) {
  auto open_count = [] {
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd) {
      if (::fcntl(fd, F_GETFD) >= 0) ++n;
    }
    return n;
  };
  // The first session sets up what lives for the process (the filtered standard error,
  // the library's random source); only what each later session opens must go again.
  ASSERT_TRUE(Session::create().ok());
  const int before = open_count();
  for (int i = 0; i < 20; ++i) {
    Result<Session> session = Session::create();
    ASSERT_TRUE(session.ok()) << session.error().text();
  }
  EXPECT_EQ(open_count(), before);
}

}  // namespace
}  // namespace corvane::crypto::rnp
