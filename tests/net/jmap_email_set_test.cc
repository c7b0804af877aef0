// Reading the answers of Email/set write-backs.
#include "net/jmap/jmap_email_set.h"

#include <gtest/gtest.h>

namespace corvane::net::jmap {
namespace {

using nlohmann::json;

// Checks how Email/set answers are judged and how their states are read, on hand-written arrays of
// [method, arguments, call id] with no server involved. The helper turns the Status of
// check_email_set_response into plain text, empty on success, so one table can hold accepted and
// refused answers alike.
std::string refusal(const json& responses, const char* id) {
  Status s = check_email_set_response(responses, id);
  return s.ok() ? "" : s.error().text();
}

TEST(EmailSetAnswers, RefusalsNameTheirMemberAndAnErrorItsArguments) {
  struct Case {
    std::string name;
    json responses;
    std::string want;
  };
  // An empty notUpdated counts as no refusal, so the check goes on and reports notCreated. The
  // Mailbox/set row passes despite its notDestroyed, because only Email/set answers are searched
  // for refusals.
  const std::vector<Case> cases = {
      {"clean", json::parse(R"([["Email/set",{"updated":{"e1":null}},"u0"]])"), ""},
      {"not destroyed",
       json::parse(R"([["Email/set",{"notDestroyed":{"e1":{"type":"notFound"}}},"del0"]])"),
       R"(JMAP Email/set notDestroyed Fehler: {"e1":{"type":"notFound"}})"},
      {"empty notUpdated, notCreated next",
       json::parse(R"([["Email/set",{"notUpdated":{},"notCreated":{"k":{"type":"x"}}},"del0"]])"),
       R"(JMAP Email/set notCreated Fehler: {"k":{"type":"x"}})"},
      {"method error", json::parse(R"([["error",{"type":"accountNotFound"},"del0"]])"),
       R"(JMAP Email/set Fehler: {"type":"accountNotFound"})"},
      {"no answer for the id", json::parse(R"([["Email/set",{"notDestroyed":{"a":{}}},"x"]])"),
       "JMAP Email/set Antwort fehlt"},
      {"no answers at all", json::array(), "JMAP Email/set Antwort fehlt"},
      {"another method", json::parse(R"([["Mailbox/set",{"notDestroyed":{"a":{}}},"del0"]])"),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clean row answers under u0. The others are looked up as del0, so the row whose answer
    // carries x counts as unanswered.
    const char* id = c.name == "clean" ? "u0" : "del0";
    EXPECT_EQ(refusal(c.responses, id), c.want);
  }
}

TEST(EmailSetAnswers, StatesNeedBothTexts) {
  EXPECT_EQ(email_set_states(json::parse(R"([["Email/set",{"oldState":"1","newState":"2"},"u0"]])"),
                             "u0"),
            std::make_pair(std::string("1"), std::string("2")));
  EXPECT_EQ(email_set_states(json::parse(R"([["Email/set",{"newState":"2"},"u0"]])"), "u0"),
            std::nullopt);
  // Both states are present here, but an error answer must not yield them.
  EXPECT_EQ(email_set_states(json::parse(R"([["error",{"oldState":"1","newState":"2"},"u0"]])"),
                             "u0"),
            std::nullopt);
}

}  // namespace
}  // namespace corvane::net::jmap
