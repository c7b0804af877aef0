#include "storage/password_policy.h"

#include <gtest/gtest.h>

namespace corvane::storage {
namespace {

TEST(PasswordPolicy, CountsCharactersAndAsksForEachClass) {
  struct Case {
    const char* name;
    const char* password;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"eleven characters", "Abcdefgh1!x", kPasswordTooShortText},
      {"twelve with every class", "Abcdefgh1!xy", nullptr},
      // 12 characters but 15 bytes: the length rule counts characters.
      {"umlauts count once", "Äbcdöfgü1!xy", nullptr},
      {"eleven characters of many bytes", "ÄÖÜäöüßÄÖ1!", kPasswordTooShortText},
      {"letters and digits only", "Abcdefgh1234", kPasswordClassesText},
      {"no digit", "Abcdefgh!!xy", kPasswordClassesText},
      {"no upper-case letter", "abcdefgh1!xy", kPasswordClassesText},
      {"no lower-case letter", "ABCDEFGH1!XY", kPasswordClassesText},
      // Non-ASCII letters count for their case; a non-ASCII digit is no ASCII digit but
      // is numeric, so it is no special character either.
      {"upper-case only from outside ASCII", "Ébcdefgh1!xy", nullptr},
      {"lower-case only from outside ASCII", "ABCDEFGHé1!X", nullptr},
      {"Arabic-Indic digit is not a digit", "Abcdefgh\u0663!xy", kPasswordClassesText},
      {"Arabic-Indic digit is not special", "Abcdefgh1\u0663xy", kPasswordClassesText},
      {"space is special", "Abcdefgh1 xy", nullptr},
      {"emoji is special", "Abcdefgh1\U0001F600xy", nullptr},
      {"empty", "", kPasswordTooShortText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status got = check_password_policy(c.password);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.ok()) << got.error().text();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

}  // namespace
}  // namespace corvane::storage
