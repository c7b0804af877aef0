// A JMAP account through the program's line transport (build/corvane-desktop --stdio):
// Cyrus on 127.0.0.1 answers the JMAP calls; the session document and the event stream
// come from the scripted server, because Debian's Cyrus answers its event source with 204.
// The first synchronisation, a push "state" event and sync_account each bring the mail.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/clock.h"
#include "stdio_program.h"
#include "support/cyrus_peer.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "net/jmap/jmap_call.h"
#include "net/jmap/jmap_email_set.h"
#include "net/http/session_pool.h"

namespace corvane::app {
namespace {

using json = nlohmann::json;
using testing::Program;

// Puts mail into the mailbox on Cyrus directly, past the program under test, so that the program
// has something to find. clock_ is declared before pool_ because members are initialised in that
// order and creating the pool uses the clock.
class CyrusMail {
 public:
  explicit CyrusMail(const testing::CyrusPeer& cyrus)
      : pool_(*net::http::HttpSessionPool::create(clock_)),
        ref_{"seed", "jmap", "alice@example.test", cyrus.http_base(), cyrus.user()},
        password_(cyrus.password()) {}

  // Sends a single method call and picks its response by the call id, the third element of `one`.
  // A failed request is recorded as a test failure and gives an empty object, as does a response
  // without that id.
  json call(const json& one) {
    auto r = net::jmap::jmap_call(*pool_, ref_, password_, net::jmap::mail_capabilities(), json::array({one}));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    if (!r.ok()) return json::object();
    auto found = net::jmap::find_method_response(r->method_responses, one[2].get<std::string>());
    return found ? found->second : json::object();
  }
  // Creates one message per subject in a single Email/set. The subject also serves as the creation
  // id, so the subjects of one call have to differ; a repeated one would overwrite its entry and
  // the count below would not match.
  void add(const std::vector<std::string>& subjects) {
    // The inbox id is asked for on the first call and kept for later ones.
    if (inbox_.empty()) {
      inbox_ = call(json::array({"Mailbox/query", {{"accountId", "alice"}, {"filter", {{"role", "inbox"}}}}, "q"}))["ids"][0];
    }
    json create = json::object();
    for (const std::string& s : subjects) {
      // The partId "1" in textBody refers to the key "1" in bodyValues, which holds the text. Both
      // have to change together.
      create[s] = {{"mailboxIds", {{inbox_, true}}},
                   {"from", json::array({{{"email", "sender@example.test"}}})},
                   {"subject", s},
                   {"textBody", json::array({{{"partId", "1"}, {"type", "text/plain"}}})},
                   {"bodyValues", {{"1", {{"value", "Text"}}}}}};
    }
    json made = call(json::array({"Email/set", {{"accountId", "alice"}, {"create", create}}, "c"}));
    // Email/set can succeed as a call while refusing single messages, so the created entries are
    // counted.
    EXPECT_EQ(made["created"].size(), subjects.size()) << made.dump();
  }

 private:
  runtime::ManualClock clock_;
  std::unique_ptr<net::http::HttpSessionPool> pool_;
  net::AccountRef ref_;
  std::string password_;
  std::string inbox_;
};

// Turns the sync:progress events into strings of phase and message, in the order they came, and
// skips other lines. `value` needs an object, so null lines must be kept out of `lines`.
std::vector<std::string> progress(const std::vector<json>& lines) {
  std::vector<std::string> out;
  for (const json& l : lines) {
    if (l.value("event", "") == "sync:progress") {
      out.push_back(l["payload"]["phase"].get<std::string>() + " " + l["payload"]["message"].get<std::string>());
    }
  }
  return out;
}

// The payload has to match as a whole, not just in some keys. It is read after the name has
// matched, because other lines need not have one.
bool has_event(const std::vector<json>& lines, const std::string& name, const json& payload) {
  return std::any_of(lines.begin(), lines.end(), [&](const json& l) {
    return l.value("event", "") == name && l["payload"] == payload;
  });
}

// The program is given the scripted server as its address, takes the session document from there,
// and is led by that document to Cyrus for the calls and back to the scripted server for events.
TEST(StdioJmap, FirstSyncPushAndSyncAccountBringTheMail) {
  testing::CyrusPeer cyrus("alice", "secret");
  ASSERT_TRUE(cyrus.started());
  CyrusMail mail(cyrus);
  mail.add({"eins", "zwei", "drei"});

  testing::FakeHttpServer fake;
  // The API, download and upload addresses point at Cyrus; the event source alone points at the
  // scripted server. The braces are templates for the program to fill in.
  const std::string api = cyrus.http_base();
  const std::string session =
      json{{"apiUrl", api + "/jmap/"},
           {"downloadUrl", api + "/jmap/download/{accountId}/{blobId}/{name}?accept={type}"},
           {"uploadUrl", api + "/jmap/upload/{accountId}/"},
           {"eventSourceUrl", fake.http_base("127.0.0.1") + "/es?types={types}&closeafter={closeafter}&ping={ping}"},
           {"primaryAccounts", {{"urn:ietf:params:jmap:mail", "alice"}}},
           {"accounts", {{"alice", json::object()}}},
           {"capabilities", {{"urn:ietf:params:jmap:core", json::object()}, {"urn:ietf:params:jmap:mail", json::object()}}}}
          .dump();
  // The empty line at the end closes the event; without it a reader of the stream would keep
  // waiting. The state "pushed" is made up, so it differs from what the first synchronisation
  // stored.
  const std::string state_event = "event: state\ndata: {\"changed\":{\"alice\":{\"Email\":\"pushed\"}}}\n\n";
  // The stream starts with a comment line, which readers of event streams ignore, and then sends
  // the state event. It has no content length and is held open, so that the listener stays
  // connected while the test waits for the live status.
  fake.set_routes(json::array(
      {{{"method", "GET"}, {"path", "/.well-known/jmap"}, {"responses", json::array({{{"status", 200}, {"body", session}}})}},
       {{"method", "GET"},
        {"path", "/es"},
        {"responses", json::array({{{"status", 200},
                                    {"headers", {{"Content-Type", "text/event-stream"}}},
                                    {"chunks", json::array({": hello\n\n", state_event})},
                                    {"no_content_length", true},
                                    {"hold_open_ms", 30000}}})}}}));

  testing::TempDir home;
  Program program(home.path(), {"--stdio"}, {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
  ASSERT_EQ(program.next_line()["shell"], "window-opened");
  json input = {{"kind", "jmap"}, {"displayName", "Cyrus"}, {"email", "alice@example.test"},
                {"username", "alice"}, {"password", "secret"}, {"serverUrl", fake.http_base("127.0.0.1")}};
  // Gathers the lines that come before an answer too, so an event sent before add_account is
  // answered still counts in the wait below.
  std::vector<json> seen;
  json added = program.call(1, "main", "add_account", {{"input", input}}, &seen);
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  const std::string id = added["ok"]["id"];

  // The first synchronisation brings the three e-mails; the listener goes live and its
  // state event (a state the store has not seen) runs one more synchronisation.
  const json live = {{"connected", true}, {"activeAccounts", 1}, {"label", "JMAP Push \u00b7 Live"}};
  // Counts anew from `seen` on each call. rfind with position 0 tests for the prefix "done",
  // whatever the message after it says.
  auto done_count = [&] {
    auto p = progress(seen);
    return std::count_if(p.begin(), p.end(), [](const std::string& s) { return s.rfind("done", 0) == 0; });
  };
  // The supervisor looks for new accounts every 20 s, so the stream may take that long.
  int quiet = 0;
  // The live status and the second "done" may come in either order, so each line is kept and both
  // conditions are checked again over the whole list.
  while (!(has_event(seen, "jmap:push-status", live) && done_count() >= 2)) {
    json line = program.next_line();
    // A null line means that nothing arrived. `quiet` is not reset by later lines, so two such
    // waits are allowed in total and the third ends the test with all that was seen.
    if (line.is_null()) {
      ASSERT_LT(++quiet, 3) << json(seen).dump();
      continue;
    }
    seen.push_back(line);
  }
  const std::vector<std::string> phases = progress(seen);
  // The first run reports three new messages. The run set off by the push finds none, since
  // nothing was added on the server, and so ends with "aktuell".
  EXPECT_EQ(phases.at(0), "syncing Synchronisiere alice@example.test ...");
  EXPECT_EQ(phases.at(1), "done 3 neue Nachricht(en) in alice@example.test");
  EXPECT_EQ(phases.back(), "done alice@example.test aktuell");
  auto es = fake.requests_to("/es");
  ASSERT_FALSE(es.empty());
  EXPECT_EQ(es[0]["headers"]["accept"], "text/event-stream");
  // The placeholders of eventSourceUrl have been replaced by the program's own values.
  EXPECT_EQ(es[0]["path"], "/es?types=Email,Mailbox,CalendarEvent,ContactCard&closeafter=no&ping=45");

  // One more on the server: sync_account answers the count and ends with "done".
  mail.add({"vier"});
  // Drops the lines of the earlier runs, so that the last progress line belongs to this call.
  seen.clear();
  json answer = program.call(2, "main", "sync_account", {{"accountId", id}}, &seen);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  // Just the message added since the last run is counted, not the four in the mailbox.
  EXPECT_EQ(answer["ok"], 1);
  ASSERT_FALSE(progress(seen).empty());
  EXPECT_EQ(progress(seen).back(), "done 1 neue Nachricht(en) in alice@example.test");

  json list = program.call(3, "main", "list_messages", {{"unifiedInbox", true}});
  ASSERT_TRUE(list.contains("ok")) << list.dump();
  std::vector<std::string> subjects;
  for (const json& m : list["ok"]) subjects.push_back(m["subject"]);
  // Sorted because the order of the list is not what is tested. Four subjects without repeats show
  // that the three runs stored no message twice.
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"drei", "eins", "vier", "zwei"}));
}

}  // namespace
}  // namespace corvane::app
