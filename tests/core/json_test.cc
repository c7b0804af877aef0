/*
 * Tests the strict JSON reader, the compact writer, the typed field readers and the wiping of
 * strings. Text goes through parse_strict or parse_strict_ordered, which either give a document or
 * a fixed error text that does not quote values from the input. The field readers then take single
 * members out of such a document and turn a wrong type, a bad range or a missing key into an
 * error. Limits on nesting and on the number of values are tested at the bound and one past it.
 */
#include "core/json.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::json {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// One text that both readers must refuse with the same message.
struct RefusedCase {
  const char* name;
  std::string text;
  std::string want_error;
  std::string secret;  // a value in the text that the error must not repeat
};

TEST(ParseStrict, RefusesWithoutQuotingTheInput) {
  // The byte number tells where reading stopped, which may lie inside the bad token. In {"a":1}
  // trailing-pw the extra text starts at byte 8, but "tr" could still begin true, so the error
  // names byte 10, the a. A duplicate key is named when it is short and printable; one of 100
  // letters or with a line break gets the generic text.
  const std::vector<RefusedCase> cases = {
      {"duplicate key", R"({"a":"hunter2","a":"hunter3"})", "duplicate field `a`", "hunter"},
      {"duplicate nested key", R"({"x":{"token":"s3cr3t","token":"s3cr3t"}})",
       "duplicate field `token`", "s3cr3t"},
      {"duplicate in object inside array", R"([{"k":1},{"k":"pw-42","k":2}])",
       "duplicate field `k`", "pw-42"},
      {"duplicate long key named generically",
       "{\"" + std::string(100, 'q') + "\":1,\"" + std::string(100, 'q') + "\":2}",
       "duplicate field", std::string(100, 'q')},
      {"duplicate key with control character", "{\"a\\nb\":1,\"a\\nb\":2}", "duplicate field",
       "a\nb"},
      {"trailing text", R"({"a":1} trailing-pw)", "trailing characters after JSON value at byte 10",
       "trailing-pw"},
      {"second value", R"("x" "y")", "trailing characters after JSON value at byte 6", "\"y\""},
      {"bad token", R"({"a":hunter2})", "invalid JSON at byte 5", "hunter2"},
      {"unterminated string", R"({"a":"open-secret)", "invalid JSON at byte 17", "open-secret"},
      {"empty", "", "invalid JSON at byte 0", "\x01"},
      {"blank only", "   ", "invalid JSON at byte 3", "\x01"},
      {"invalid utf-8 in string", "[\"ab\xff\"]", "invalid JSON at byte 4", "ab"},
      {"comment", "[1] // note", "trailing characters after JSON value at byte 4", "note"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = parse_strict(c.text);
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error().text(), c.want_error);
    EXPECT_EQ(plain.error().kind(), ErrorKind::kMalformed);
    // An empty secret would be found at position 0 of any text, so rows with nothing to hide use
    // \x01, which does not occur in the message.
    EXPECT_EQ(plain.error().text().find(c.secret), std::string::npos);
    auto ordered = parse_strict_ordered(c.text);
    ASSERT_FALSE(ordered.ok());
    EXPECT_EQ(ordered.error().text(), c.want_error);
  }
}

TEST(ParseStrict, AcceptsValidDocuments) {
  // Keys must be unique within one object only: siblings and nested objects may repeat them.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"object", R"({"a":1,"b":[true,null,"x"],"c":{"a":2}})"},
      {"same key in sibling objects", R"([{"a":1},{"a":2}])"},
      {"same key at two depths", R"({"a":{"a":{"a":1}}})"},
      {"scalar root", "42"},
      {"surrounding whitespace", " \t\r\n[1]\n "},
      {"unicode", R"({"name":"Grüße \u00e9 😀"})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto parsed = parse_strict(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    // The library's own parser serves as the reference for the value.
    EXPECT_EQ(*parsed, json::parse(text));
  }
}

TEST(ParseStrict, OrderedKeepsDocumentOrder) {
  auto parsed = parse_strict_ordered(R"({"z":1,"a":{"y":2,"b":3},"m":[]})");
  ASSERT_TRUE(parsed.ok());
  // The default json type sorts its keys, so z before a shows that the ordered type was used at
  // both levels.
  EXPECT_EQ(write_compact(*parsed), R"({"z":1,"a":{"y":2,"b":3},"m":[]})");
}

// A deep tree would be refused only after the copies, writes and wipes that recurse over
// it had crashed the process: the reader stops at the bound instead.
TEST(ParseStrict, NestingIsBoundedAndNeverExhaustsTheStack) {
  auto arrays = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // Depth 2 gives {"a":{"a":1}}. The number inside is not a container and adds no level, so the
  // text sits exactly at the bound when depth equals kMaxNestingDepth.
  auto objects = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    return text + "1" + std::string(depth, '}');
  };
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"arrays at the bound", arrays(kMaxNestingDepth), true},
      {"objects at the bound", objects(kMaxNestingDepth), true},
      {"arrays one past the bound", arrays(kMaxNestingDepth + 1), false},
      {"objects one past the bound", objects(kMaxNestingDepth + 1), false},
      {"mixed, far past the bound", "{\"id\":" + arrays(47600) + "}", false},
      {"deep and unbalanced", std::string(200000, '['), false},
  };
  // The unbalanced row must report the depth and not the missing brackets, which shows that
  // reading stops at the bound instead of at the end of the text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_strict(c.text);
    auto ordered = parse_strict_ordered(c.text);
    ASSERT_EQ(parsed.ok(), c.ok);
    ASSERT_EQ(ordered.ok(), c.ok);
    if (c.ok) {
      // What is accepted can be copied, written and wiped.
      nlohmann::json copy = *parsed;
      // The generated texts contain no blanks, so the compact form must match them byte for byte.
      EXPECT_EQ(write_compact(copy), c.text);
      wipe_strings(copy);
    } else {
      EXPECT_EQ(parsed.error().text(), "nesting too deep");
      EXPECT_EQ(ordered.error().text(), "nesting too deep");
    }
  }
}

// The library's reader stops at a NUL byte as at the end of the text; what follows must
// not be ignored.
// Scalars, objects and arrays count alike; the limit itself is accepted.
TEST(ParseStrict, TheNumberOfValuesCanBeBounded) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max;
    bool want_ok;
  };
  // In [1,{}] the array, the number and the empty object make three values, so a limit of 3 passes
  // and 2 fails. The last row has four objects plus their array, five values against a limit of 4.
  const Case cases[] = {
      {"scalar at the limit", "1", 1, true},
      {"array and two items at the limit", "[1,{}]", 3, true},
      {"one past", "[1,{}]", 2, false},
      {"keys are not values", R"({"a":1,"b":2})", 3, true},
      {"empty objects", "[" + std::string("{},{},{},{}") + "]", 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<nlohmann::json> r = parse_strict(c.text, c.max);
    EXPECT_EQ(r.ok(), c.want_ok);
    if (!r.ok()) {
      EXPECT_EQ(r.error().text(), kTooManyJsonValuesText);
    }
  }
}

TEST(ParseStrict, RefusesARawNulByte) {
  // Explicit lengths keep the bytes after the NUL, which a plain literal would cut off: 7 bytes,
  // the NUL and 7 more make 15.
  const std::pair<const char*, std::string> cases[] = {
      {"after the value", std::string("{\"a\":1}\0{\"a\":2}", 15)},
      {"inside a string", std::string("[\"x\0y\"]", 7)},
      {"alone", std::string(1, '\0')},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto parsed = parse_strict(text);
    ASSERT_FALSE(parsed.ok());
    // The reported position is that of the NUL itself, even inside a string.
    EXPECT_EQ(parsed.error().text(),
              "invalid JSON at byte " + std::to_string(text.find('\0')));
    EXPECT_FALSE(parse_strict_ordered(text).ok());
  }
}

// Random bytes and mutations of a valid document must never crash or throw; whatever is
// accepted must agree with the library's own parser.
TEST(ParseStrict, SurvivesRandomInput) {
  // The fixed seed makes the generator produce the same sequence on each run, so a failing round
  // can be repeated.
  std::mt19937 rng(20240601);
  const std::string seed = R"({"a":[1,2.5,-3e2,"x\u0041",{"b":null}],"c":true})";
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Even rounds use 0 to 23 random bytes, which are rarely valid JSON. Odd rounds change one to
    // four bytes of a valid document, so they get deeper into the reader and are sometimes
    // accepted.
    if (round % 2 == 0) {
      text.resize(rng() % 24);
      for (auto& ch : text) ch = static_cast<char>(rng() % 256);
    } else {
      text = seed;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        text[rng() % text.size()] = static_cast<char>(rng() % 256);
      }
    }
    auto parsed = parse_strict(text);
    if (parsed.ok()) {
      // json::parse throws on text it refuses, so accepting something the library rejects fails
      // the test as well.
      EXPECT_EQ(*parsed, json::parse(text)) << "round " << round;
    }
  }
}

TEST(WriteCompact, ReplacesInvalidUtf8InsteadOfThrowing) {
  // The library's default dump throws on invalid UTF-8. Here the byte 0xff must become U+FFFD, the
  // bytes ef bf bd, and the text around it must stay.
  json doc = {{"name", std::string("a\xff" "b")}};
  EXPECT_EQ(write_compact(doc), "{\"name\":\"a\xef\xbf\xbd" "b\"}");
}

// --- Field readers ---

const json& sample() {
  // Parsed once and shared by the field reader tests. The numbers sit on type limits: big is the
  // largest unsigned 64-bit value and huge is one more, which the library can hold only as a
  // floating-point number.
  static const json doc = json::parse(R"({
    "name": "Ada", "flag": true, "nothing": null, "count": 3, "negative": -5,
    "whole_float": 3.0, "fraction": 3.5, "exp": 1e2, "big": 18446744073709551615,
    "huge": 18446744073709551616, "u16max": 65535, "u16over": 65536,
    "i32min": -2147483648, "i32under": -2147483649, "ratio": 0.25,
    "obj": {"k": 1}, "arr": [1, 2], "text_number": "7"
  })");
  return doc;
}

// Reduces results of different value types to one string, so that they fit in a single table.
template <class R>
std::string outcome(const R& r) {
  return r.ok() ? std::string("ok") : r.error().text();
}

struct IntCase {
  const char* key;
  bool ok;
  std::string want;  // the value, or the error text
};

TEST(FieldReaders, RequiredIntegersMustFitTheirType) {
  // Type is judged by how the number was written: 3.0 and 1e2 are whole but are still refused as
  // not being integers. An integer that does not fit gives a range error instead, as 65536 does
  // for 16 bits.
  const std::vector<IntCase> u16_cases = {
      {"count", true, "3"},
      {"u16max", true, "65535"},
      {"u16over", false, "invalid value for `u16over`: expected an integer from 0 to 65535"},
      {"negative", false, "invalid value for `negative`: expected an integer from 0 to 65535"},
      {"whole_float", false, "invalid type for `whole_float`: expected an integer"},
      {"fraction", false, "invalid type for `fraction`: expected an integer"},
      {"exp", false, "invalid type for `exp`: expected an integer"},
      {"text_number", false, "invalid type for `text_number`: expected an integer"},
      {"flag", false, "invalid type for `flag`: expected an integer"},
      {"nothing", false, "invalid type for `nothing`: expected an integer"},
      {"absent", false, "missing field `absent`"},
  };
  for (const auto& c : u16_cases) {
    SCOPED_TRACE(c.key);
    auto got = required_int<std::uint16_t>(sample(), c.key);
    // ASSERT ends the test on a mismatch, because the branches below read either the value or the
    // error, whichever should exist.
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::to_string(*got), c.want);
    } else {
      EXPECT_EQ(got.error().text(), c.want);
      EXPECT_EQ(got.error().kind(), ErrorKind::kMalformed);
    }
  }
  const std::vector<IntCase> wide_cases = {
      {"i32min", true, "-2147483648"},
      {"big", false, "invalid value for `big`: expected an integer from -2147483648 to 2147483647"},
      {"i32under", false,
       "invalid value for `i32under`: expected an integer from -2147483648 to 2147483647"},
  };
  for (const auto& c : wide_cases) {
    SCOPED_TRACE(c.key);
    auto got = required_int<std::int32_t>(sample(), c.key);
    ASSERT_EQ(got.ok(), c.ok);
    EXPECT_EQ(got.ok() ? std::to_string(*got) : got.error().text(), c.want);
  }
  auto u64 = required_int<std::uint64_t>(sample(), "big");
  ASSERT_TRUE(u64.ok());
  EXPECT_EQ(*u64, UINT64_MAX);
  // Cast without a check, this value would turn into -1, so the reader has to compare it with the
  // signed range first.
  auto i64 = required_int<std::int64_t>(sample(), "big");
  ASSERT_FALSE(i64.ok());
  EXPECT_EQ(i64.error().text(),
            "invalid value for `big`: expected an integer from -9223372036854775808 to "
            "9223372036854775807");
  // Although it is held as a floating-point number, an integer literal that is too large is
  // reported as out of range and not as a wrong type, unlike 3.0.
  auto huge = required_int<std::uint64_t>(sample(), "huge");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().text(),
            "invalid value for `huge`: expected an integer from 0 to 18446744073709551615");
}

TEST(FieldReaders, NullIsAnErrorWhenRequiredAndAbsentWhenOptional) {
  struct Case {
    const char* name;
    // A plain function pointer suffices because the lambdas in the table capture nothing.
    std::string (*read)(const json&);
    std::string want;
  };
  const std::vector<Case> cases = {
      {"string", [](const json& j) { return outcome(required_string(j, "nothing")); },
       "invalid type for `nothing`: expected a string"},
      {"bool", [](const json& j) { return outcome(required_bool(j, "nothing")); },
       "invalid type for `nothing`: expected a boolean"},
      {"double", [](const json& j) { return outcome(required_double(j, "nothing")); },
       "invalid type for `nothing`: expected a number"},
      {"object", [](const json& j) { return outcome(required_object(j, "nothing")); },
       "invalid type for `nothing`: expected an object"},
      {"array", [](const json& j) { return outcome(required_array(j, "nothing")); },
       "invalid type for `nothing`: expected an array"},
      {"string of number", [](const json& j) { return outcome(required_string(j, "count")); },
       "invalid type for `count`: expected a string"},
      {"missing object", [](const json& j) { return outcome(required_object(j, "gone")); },
       "missing field `gone`"},
      {"not an object", [](const json&) { return outcome(required_string(json::array(), "a")); },
       "invalid type: expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(sample()), c.want);
  }

  // Null and a missing key must look the same to callers of the optional readers: success with no
  // value. Only a present value of the wrong type is an error, as the next test checks.
  for (const char* key : {"nothing", "absent"}) {
    SCOPED_TRACE(key);
    auto s = optional_string(sample(), key);
    ASSERT_TRUE(s.ok());
    EXPECT_FALSE(s->has_value());
    auto b = optional_bool(sample(), key);
    ASSERT_TRUE(b.ok());
    EXPECT_FALSE(b->has_value());
    auto i = optional_int<std::uint32_t>(sample(), key);
    ASSERT_TRUE(i.ok());
    EXPECT_FALSE(i->has_value());
    auto o = optional_object(sample(), key);
    ASSERT_TRUE(o.ok());
    // The object reader yields a pointer instead of an optional, so absence is a null pointer
    // here.
    EXPECT_EQ(*o, nullptr);
  }
}

TEST(FieldReaders, ReadPresentValues) {
  EXPECT_EQ(*required_string(sample(), "name"), "Ada");
  EXPECT_TRUE(*required_bool(sample(), "flag"));
  EXPECT_EQ(*required_double(sample(), "ratio"), 0.25);
  // An integer is accepted where a double is wanted, while the reverse is refused for 3.0.
  EXPECT_EQ(*required_double(sample(), "count"), 3.0);
  EXPECT_EQ((*required_object(sample(), "obj"))->at("k"), 1);
  EXPECT_EQ((*required_array(sample(), "arr"))->size(), 2u);
  // The first star opens the result, the second the optional inside it.
  EXPECT_EQ(**optional_string(sample(), "name"), "Ada");
  EXPECT_EQ(**optional_int<std::int64_t>(sample(), "negative"), -5);
  auto wrong = optional_int<std::int64_t>(sample(), "fraction");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), "invalid type for `fraction`: expected an integer");
  auto wrong_type = optional_array(sample(), "obj");
  ASSERT_FALSE(wrong_type.ok());
  EXPECT_EQ(wrong_type.error().text(), "invalid type for `obj`: expected an array");

  // The same readers serve ordered documents.
  auto ordered = parse_strict_ordered(R"({"port":993,"host":"mail"})");
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(*required_int<std::uint16_t>(*ordered, "port"), 993);
  EXPECT_EQ(*required_string(*ordered, "host"), "mail");
}

TEST(WipeStrings, EmptiesEveryStringValueAndKeepsTheShape) {
  // Long enough to live on the heap, where a dropped copy would linger.
  const std::string password(64, 'p');
  nlohmann::json args = {{"input", {{"password", password}, {"port", 993}, {"tls", true}}},
                         {"codes", {"123456", nullptr}}};
  // Taken before the wipe, since afterwards the string is empty and its former content can be
  // reached only through this pointer.
  const char* buffer = args["input"]["password"].get_ref<const std::string&>().data();
  wipe_strings(args);
  EXPECT_EQ(args, (nlohmann::json{{"input", {{"password", ""}, {"port", 993}, {"tls", true}}},
                                  {"codes", {"", nullptr}}}));
  // The string kept its buffer, and the buffer no longer holds the text.
  ASSERT_EQ(args["input"]["password"].get_ref<const std::string&>().data(), buffer);
  // The length is passed explicitly so that all 64 bytes are compared; without it the copy would
  // stop at the first NUL.
  EXPECT_EQ(std::string(buffer, password.size()), std::string(password.size(), '\0'));
}

// Trees built in code are not held to the reader's bound.
TEST(WipeStrings, ReachesStringsAtAnyDepth) {
  nlohmann::json value = "secret";
  // Each round wraps the value in one more array. Moving keeps a round cheap, whereas copying
  // would walk the whole tree each time and recurse as deep as it goes.
  for (int i = 0; i < 200000; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  wipe_strings(value);
  // Walks down with a pointer, because a recursive comparison of 200000 levels could itself
  // exhaust the stack.
  const nlohmann::json* inner = &value;
  while (inner->is_array()) inner = &inner->front();
  EXPECT_EQ(*inner, "");
}

}  // namespace
}  // namespace corvane::json
