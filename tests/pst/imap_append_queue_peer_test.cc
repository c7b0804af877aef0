// The migration's append queue against dovecot (LITERAL+ and MULTIAPPEND) and against the
// scripted server for servers with LITERAL+ alone and with neither: every message comes
// back once, a refused message in the middle of a group fails alone, each is noted
// before the server can hold it, the server's UIDs reach the records, and a connection
// lost with messages in flight marks them as possibly stored; nothing goes out once
// sending is refused.
#include "pst/imap_append_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/dovecot_peer.h"
#include "support/fake_imap_server.h"
#include "net/imap/session.h"

namespace corvane::pst {
namespace {

using corvane::testing::DovecotPeer;
using corvane::testing::FakeImapServer;

std::string mail(std::uint32_t nid, std::size_t body_bytes = 200) {
  return "From: a@example.org\r\nSubject: q" + std::to_string(nid) + "\r\nMessage-ID: <q" +
         std::to_string(nid) + "@example.org>\r\n\r\n" + std::string(body_bytes, 'x') + "\r\n";
}

PstAppendEntry entry(std::uint32_t nid, const std::string& mailbox, std::size_t body_bytes = 200) {
  PstAppendEntry e;
  e.nid = nid;
  e.mailbox = mailbox;
  e.record.folder_id = "folder-" + mailbox;
  e.record.remote_uid = "local-" + std::to_string(nid);
  e.record.is_read = nid % 2 == 0;
  e.eml = mail(nid, body_bytes);
  return e;
}

std::shared_ptr<net::imap::ImapSessionPool> pool_for(const std::string& password, const std::string& ca) {
  net::imap::ImapSessionPool::Options options;
  options.connect.extra_ca_file = ca;
  return std::make_shared<net::imap::ImapSessionPool>(
      [password](std::string_view) -> Result<SecretString> { return SecretString(password); },
      std::move(options));
}

// Message-ID -> UID of a mailbox, from doveadm.
std::map<std::string, std::string> uids_by_id(const DovecotPeer& peer, const std::string& box) {
  std::map<std::string, std::string> out;
  std::istringstream in(peer.doveadm({"fetch", "-u", peer.user(), "uid hdr.message-id", "mailbox", box}));
  std::string uid;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("uid: ", 0) == 0) uid = line.substr(5);
    if (line.rfind("hdr.message-id: ", 0) == 0) {
      std::string id = line.substr(16);
      while (!id.empty() && (id.back() == '\r' || id.back() == ' ')) id.pop_back();
      EXPECT_EQ(out.count(id), 0u) << id << " twice";
      out[id] = uid;
    }
  }
  return out;
}

// Messages in a mailbox, asked over a session of the test's own (quicker than doveadm, so
// the queue is not held up while it notes).
std::uint64_t messages_in(net::imap::ImapSession& s, const std::string& box) {
  auto lines = net::imap::imap_command(s, "STATUS " + box + " (MESSAGES)");
  EXPECT_TRUE(lines.ok());
  if (!lines.ok()) return 0;
  for (const std::string& line : *lines) {
    const auto at = line.find("MESSAGES ");
    if (at != std::string::npos) return std::stoull(line.substr(at + 9));
  }
  return 0;
}

// The scripted server in `mode` with a pool and an account on it.
struct FakeTarget {
  explicit FakeTarget(const std::string& mode)
      : server(mode),
        pool(pool_for("pw", server.ca_file())),
        account{"acc", "localhost", static_cast<std::uint16_t>(server.port()), "tls", "me", "me@example.org"} {}
  FakeImapServer server;
  std::shared_ptr<net::imap::ImapSessionPool> pool;
  net::imap::ImapAccount account;
};

// Records what the queue hands back.
struct Recorder {
  std::vector<PstAppendDone> done;
  PstImapAppendQueue::Done on_done() {
    return [this](PstAppendDone d) { done.push_back(std::move(d)); };
  }
};

PstImapAppendQueue::MaySend always() {
  return [] { return true; };
}

TEST(PstImapAppendQueuePeer, GroupsInFlightAndARefusedMessageInTheMiddleFailsAlone) {
  DovecotPeer peer({"", "20k"});
  peer.doveadm({"mailbox", "create", "-u", peer.user(), "Ziel"});
  peer.doveadm({"mailbox", "create", "-u", peer.user(), "Zweit"});
  auto pool = pool_for(peer.password(), peer.ca_file().string());
  const net::imap::ImapAccount account{"acc", "127.0.0.1", static_cast<std::uint16_t>(peer.tls_port()),
                                        "tls", peer.user(), "me@example.org"};
  // Whenever messages are noted, the server holds no more than was noted before them.
  auto watcher = net::imap::imap_connect(
      {"localhost", static_cast<std::uint16_t>(peer.tls_port()), "tls", peer.user()},
      {nullptr, peer.ca_file().string()});
  ASSERT_TRUE(watcher.ok()) << watcher.error().text();
  ASSERT_TRUE(net::imap::imap_login(*watcher, peer.user(), peer.password()).ok());
  std::multiset<std::uint32_t> noted;
  std::vector<std::size_t> noted_at_once;
  Recorder got;
  PstImapAppendQueue queue(*pool, account, {}, [&](const std::vector<PstAppendEntry>& entries) {
    EXPECT_LE(messages_in(*watcher, "Ziel") + messages_in(*watcher, "Zweit"), noted.size());
    for (const PstAppendEntry& e : entries) noted.insert(e.nid);
    noted_at_once.push_back(entries.size());
  }, got.on_done(), always());
  constexpr std::uint32_t kTooBig = 60;
  for (std::uint32_t nid = 0; nid < 120; ++nid) {
    queue.add(entry(nid, nid < 110 ? "Ziel" : "Zweit", nid == kTooBig ? 30000 : 200));
  }
  // Answers came back while messages were still being added.
  EXPECT_FALSE(got.done.empty());
  queue.finish();

  // Several messages per command, never more than a group; the refused command's messages
  // are not noted a second time when they go again alone.
  EXPECT_GT(*std::max_element(noted_at_once.begin(), noted_at_once.end()), 1u);
  EXPECT_LE(*std::max_element(noted_at_once.begin(), noted_at_once.end()), kAppendGroupMessages);
  EXPECT_EQ(noted.size(), 120u);
  EXPECT_EQ(std::set<std::uint32_t>(noted.begin(), noted.end()).size(), 120u);
  ASSERT_EQ(got.done.size(), 120u);
  const auto ziel = uids_by_id(peer, "Ziel");
  const auto zweit = uids_by_id(peer, "Zweit");
  EXPECT_EQ(ziel.size(), 109u);
  EXPECT_EQ(zweit.size(), 10u);
  std::set<std::uint32_t> seen;
  for (const PstAppendDone& d : got.done) {
    SCOPED_TRACE(d.entry.nid);
    EXPECT_TRUE(seen.insert(d.entry.nid).second);
    EXPECT_TRUE(d.entry.eml.empty());
    const std::string id = "<q" + std::to_string(d.entry.nid) + "@example.org>";
    if (d.entry.nid == kTooBig) {
      ASSERT_FALSE(d.outcome.ok());
      EXPECT_NE(d.outcome.error().text().find(" NO [LIMIT]"), std::string::npos) << d.outcome.error().text();
      EXPECT_FALSE(d.may_be_on_server);
      EXPECT_EQ(ziel.count(id), 0u);
      continue;
    }
    ASSERT_TRUE(d.outcome.ok()) << d.outcome.error().text();
    const auto& box = d.entry.nid < 110 ? ziel : zweit;
    ASSERT_EQ(box.count(id), 1u);
    EXPECT_EQ(d.entry.record.remote_uid, box.at(id));
  }
}

TEST(PstImapAppendQueuePeer, ServersWithoutMultiappendOrLiteralPlus) {
  struct Case {
    std::string name, mode;
    std::string literal_mark;    // how the APPEND lines end
    bool answered_at_each_add;   // each add hands back its own message
  };
  const std::vector<Case> cases = {
      {"LITERAL+ alone: one message per command, several in flight", "tls", "+}", false},
      {"neither: one at a time, each waiting for its continuation", "basic", "}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTarget fake(c.mode);
    std::vector<std::uint32_t> noted;
    Recorder got;
    PstImapAppendQueue queue(*fake.pool, fake.account, {}, [&](const std::vector<PstAppendEntry>& entries) {
      for (const PstAppendEntry& e : entries) noted.push_back(e.nid);
    }, got.on_done(), always());
    for (std::uint32_t nid = 1; nid <= 3; ++nid) {
      queue.add(entry(nid, "INBOX"));
      if (c.answered_at_each_add) {
        ASSERT_EQ(got.done.size(), nid);
        EXPECT_EQ(got.done.back().entry.nid, nid);
      }
    }
    queue.finish();
    EXPECT_EQ(noted, (std::vector<std::uint32_t>{1, 2, 3}));
    ASSERT_EQ(got.done.size(), 3u);
    for (const PstAppendDone& d : got.done) {
      ASSERT_TRUE(d.outcome.ok()) << d.outcome.error().text();
      EXPECT_EQ(d.entry.record.remote_uid, "9");
    }
    int appends = 0;
    for (const std::string& line : fake.server.commands()) {
      if (line.find(" APPEND \"INBOX\" ") == std::string::npos) continue;
      ++appends;
      EXPECT_EQ(line.substr(line.size() - c.literal_mark.size()), c.literal_mark) << line;
    }
    EXPECT_EQ(appends, 3);
  }
}

TEST(PstImapAppendQueuePeer, ConnectionLostWithMessagesInFlight) {
  FakeTarget fake("tls");
  Recorder got;
  PstImapAppendQueue queue(*fake.pool, fake.account, {}, [](const std::vector<PstAppendEntry>&) {},
                           got.on_done(), always());
  // The server takes the first and closes the connection at the second without an answer;
  // the third was sent behind it.
  queue.add(entry(1, "INBOX"));
  queue.add(entry(2, "VanishBehind"));
  queue.add(entry(3, "INBOX"));
  queue.finish();
  ASSERT_EQ(got.done.size(), 3u);
  std::map<std::uint32_t, const PstAppendDone*> by_nid;
  for (const PstAppendDone& d : got.done) by_nid[d.entry.nid] = &d;
  ASSERT_EQ(by_nid.size(), 3u);
  // The first one's answer may be lost with the connection (a reset drops what was not
  // read yet); either way it may not count as surely not stored.
  EXPECT_TRUE(by_nid[1]->outcome.ok() || by_nid[1]->may_be_on_server);
  for (std::uint32_t nid : {2u, 3u}) {
    SCOPED_TRACE(nid);
    EXPECT_FALSE(by_nid[nid]->outcome.ok());
    EXPECT_EQ(by_nid[nid]->outcome.error().kind(), ErrorKind::kTransport);
    EXPECT_TRUE(by_nid[nid]->may_be_on_server);
  }
  // The next message goes on a fresh connection.
  got.done.clear();
  queue.add(entry(4, "INBOX"));
  queue.finish();
  ASSERT_EQ(got.done.size(), 1u);
  EXPECT_TRUE(got.done[0].outcome.ok()) << got.done[0].outcome.error().text();
  EXPECT_EQ(got.done[0].entry.record.remote_uid, "9");
}

TEST(PstImapAppendQueuePeer, NothingGoesOutOnceSendingIsRefused) {
  FakeTarget fake("tls");
  Recorder got;
  bool may_send = true;
  std::vector<std::uint32_t> noted;
  PstImapAppendQueue queue(*fake.pool, fake.account, {}, [&](const std::vector<PstAppendEntry>& entries) {
    for (const PstAppendEntry& e : entries) noted.push_back(e.nid);
  }, got.on_done(), [&] { return may_send; });
  queue.add(entry(1, "INBOX"));
  may_send = false;
  queue.add(entry(2, "INBOX"));
  queue.finish();
  EXPECT_TRUE(queue.dropped());
  EXPECT_EQ(noted, std::vector<std::uint32_t>{1});
  ASSERT_EQ(got.done.size(), 1u);
  EXPECT_EQ(got.done[0].entry.nid, 1u);
  int appends = 0;
  for (const std::string& line : fake.server.commands()) appends += line.find(" APPEND ") != std::string::npos;
  EXPECT_EQ(appends, 1);
}

}  // namespace
}  // namespace corvane::pst
