// Strict JSON reading and typed field access.
//
// parse_strict / parse_strict_ordered read one JSON text into a DOM and refuse what the
// lenient library defaults would let through: a key given twice in one object (at any
// depth), any text after the value other than JSON whitespace, a NUL byte anywhere, invalid
// UTF-8 inside strings, and objects and arrays nested deeper than kMaxNestingDepth
// ("nesting too deep"; the DOM's copy, write and destruction recurse over the depth, so an
// unbounded one could exhaust the stack). They never throw. Errors have kind kMalformed and never quote the input: a
// syntax error names the byte offset where reading stopped ("invalid JSON at byte 12"), a
// duplicate key names the key only when it is short printable ASCII
// ("duplicate field `id`").
//
// The field readers take an object and a key and return the typed value or an error
// that names the key and the expected type, never the value found:
//   "missing field `port`"
//   "invalid type for `port`: expected an integer"
//   "invalid value for `port`: expected an integer from 0 to 65535"
// A required key that is null is an invalid type; an optional key that is null or absent
// gives std::nullopt. Integers must be JSON integers that fit the target type: 3.0, 3.5
// and 1e2 are not integers. Readers accept both nlohmann::json and nlohmann::ordered_json.
//
// Writing: nlohmann::json sorts object keys; build documents whose key order is part of
// their stored or wire form (settings, records compared byte for byte) as
// nlohmann::ordered_json, which keeps insertion order. write_compact never throws: invalid
// UTF-8 in a string is written as U+FFFD.
//
// ordered_json objects look keys up linearly; use them for small, fixed documents.
//
// Thread-safety: all functions are pure; a DOM may be read from several threads at once.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace corvane::json {

// Levels of objects and arrays one JSON text may open; every JSON the program reads
// (requests, server answers, settings, stored records) is held to it.
inline constexpr std::size_t kMaxNestingDepth = 256;

[[nodiscard]] Result<nlohmann::json> parse_strict(std::string_view text);
inline constexpr const char* kTooManyJsonValuesText = "too many JSON values";
// The same, refusing a text of more than `max_values` values (scalars, objects and arrays
// counted alike) with kTooManyJsonValuesText before the DOM outgrows that count: a small
// text of empty objects would otherwise take far more memory than its size as a DOM.
[[nodiscard]] Result<nlohmann::json> parse_strict(std::string_view text, std::size_t max_values);
[[nodiscard]] Result<nlohmann::ordered_json> parse_strict_ordered(std::string_view text);

// Compact text (no blanks), the form stored in columns and sent to the frontend.
std::string write_compact(const nlohmann::json& value);
std::string write_compact(const nlohmann::ordered_json& value);

// Overwrites every string value (object keys excepted) and leaves it empty: for command
// arguments, which may carry a password, before they are dropped. Iterative: any depth.
void wipe_strings(nlohmann::json& value);

// The error texts, for callers that check fields of their own kind.
Error missing_field_error(std::string_view key);
// `expected` is the noun phrase: "a string", "an integer", "an object", ...
Error invalid_type_error(std::string_view key, std::string_view expected);
Error not_an_object_error();

namespace detail {

Error integer_range_error(std::string_view key, std::intmax_t min, std::uintmax_t max);

template <class J>
concept JsonValue = nlohmann::detail::is_basic_json<J>::value;

// The member, nullptr when absent. Fails when `object` is not an object.
template <JsonValue J>
Result<const J*> find_member(const J& object, std::string_view key) {
  if (!object.is_object()) return not_an_object_error();
  auto it = object.find(key);
  if (it == object.end()) return static_cast<const J*>(nullptr);
  return &*it;
}

// Null and absent both yield nullptr.
template <JsonValue J>
Result<const J*> find_non_null(const J& object, std::string_view key) {
  CV_ASSIGN_OR_RETURN(const J* member, find_member(object, key));
  if (member != nullptr && member->is_null()) return static_cast<const J*>(nullptr);
  return member;
}

template <JsonValue J>
Result<const J*> find_required(const J& object, std::string_view key) {
  CV_ASSIGN_OR_RETURN(const J* member, find_member(object, key));
  if (member == nullptr) return missing_field_error(key);
  return member;
}

// A whole number beyond 64 bits is parsed as a double; such a value is out of range
// rather than "not an integer". 3.0 and 3.5 are both not integers.
bool is_whole_beyond_64_bits(double d);

template <class T, JsonValue J>
Result<T> integer_value(const J& value, std::string_view key) {
  constexpr auto kMin = static_cast<std::intmax_t>(std::numeric_limits<T>::min());
  constexpr auto kMax = static_cast<std::uintmax_t>(std::numeric_limits<T>::max());
  if (const auto* u = value.template get_ptr<const typename J::number_unsigned_t*>()) {
    if (*u > kMax) return integer_range_error(key, kMin, kMax);
    return static_cast<T>(*u);
  }
  if (const auto* i = value.template get_ptr<const typename J::number_integer_t*>()) {
    const std::intmax_t v = *i;
    if (v < kMin || (v > 0 && static_cast<std::uintmax_t>(v) > kMax)) {
      return integer_range_error(key, kMin, kMax);
    }
    return static_cast<T>(v);
  }
  if (const auto* f = value.template get_ptr<const typename J::number_float_t*>()) {
    if (is_whole_beyond_64_bits(*f)) return integer_range_error(key, kMin, kMax);
  }
  return invalid_type_error(key, "an integer");
}

}  // namespace detail

// --- Required fields: absent or null is an error. ---

template <detail::JsonValue J>
Result<std::string> required_string(const J& object, std::string_view key) {
  CV_ASSIGN_OR_RETURN(const J* v, detail::find_required(object, key));
  if (!v->is_string()) return invalid_type_error(key, "a string");
  return v->template get<std::string>();
}

template <detail::JsonValue J>
Result<bool> required_bool(const J& object, std::string_view key) {
  CV_ASSIGN_OR_RETURN(const J* v, detail::find_required(object, key));
  if (!v->is_boolean()) return invalid_type_error(key, "a boolean");
  return v->template get<bool>();
}

// T is any integer type but bool (std::int64_t, std::uint16_t, ...).
template <class T, detail::JsonValue J>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Result<T> required_int(const J& object, std::string_view key) {
  CV_ASSIGN_OR_RETURN(const J* v, detail::find_required(object, key));
  return detail::integer_value<T>(*v, key);
}

// Any JSON number.
template <detail::JsonValue J>
Result<double> required_double(const J& object, std::string_view key) {
  CV_ASSIGN_OR_RETURN(const J* v, detail::find_required(object, key));
  if (!v->is_number()) return invalid_type_error(key, "a number");
  return v->template get<double>();
}

// The member itself; the pointer lives as long as `object`.
template <detail::JsonValue J>
Result<const J*> required_object(const J& object, std::string_view key) {
  CV_ASSIGN_OR_RETURN(const J* v, detail::find_required(object, key));
  if (!v->is_object()) return invalid_type_error(key, "an object");
  return v;
}

template <detail::JsonValue J>
Result<const J*> required_array(const J& object, std::string_view key) {
  CV_ASSIGN_OR_RETURN(const J* v, detail::find_required(object, key));
  if (!v->is_array()) return invalid_type_error(key, "an array");
  return v;
}

// --- Optional fields: absent or null gives std::nullopt / nullptr. ---

template <detail::JsonValue J>
Result<std::optional<std::string>> optional_string(const J& object, std::string_view key) {
  CV_ASSIGN_OR_RETURN(const J* v, detail::find_non_null(object, key));
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return invalid_type_error(key, "a string");
  return std::optional<std::string>(v->template get<std::string>());
}

template <detail::JsonValue J>
Result<std::optional<bool>> optional_bool(const J& object, std::string_view key) {
  CV_ASSIGN_OR_RETURN(const J* v, detail::find_non_null(object, key));
  if (v == nullptr) return std::optional<bool>();
  if (!v->is_boolean()) return invalid_type_error(key, "a boolean");
  return std::optional<bool>(v->template get<bool>());
}

template <class T, detail::JsonValue J>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Result<std::optional<T>> optional_int(const J& object, std::string_view key) {
  CV_ASSIGN_OR_RETURN(const J* v, detail::find_non_null(object, key));
  if (v == nullptr) return std::optional<T>();
  CV_ASSIGN_OR_RETURN(T n, detail::integer_value<T>(*v, key));
  return std::optional<T>(n);
}

template <detail::JsonValue J>
Result<std::optional<double>> optional_double(const J& object, std::string_view key) {
  CV_ASSIGN_OR_RETURN(const J* v, detail::find_non_null(object, key));
  if (v == nullptr) return std::optional<double>();
  if (!v->is_number()) return invalid_type_error(key, "a number");
  return std::optional<double>(v->template get<double>());
}

// nullptr when absent or null.
template <detail::JsonValue J>
Result<const J*> optional_object(const J& object, std::string_view key) {
  CV_ASSIGN_OR_RETURN(const J* v, detail::find_non_null(object, key));
  if (v != nullptr && !v->is_object()) return invalid_type_error(key, "an object");
  return v;
}

template <detail::JsonValue J>
Result<const J*> optional_array(const J& object, std::string_view key) {
  CV_ASSIGN_OR_RETURN(const J* v, detail::find_non_null(object, key));
  if (v != nullptr && !v->is_array()) return invalid_type_error(key, "an array");
  return v;
}

// --- Lenient lookups, for answers in which a field of the wrong type counts as absent
// (a server's listing keeps its other items). They never fail. ---

// The member, nullptr when `object` is no object or has no member `key`.
template <detail::JsonValue J>
const J* member(const J& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member's text; `fallback` when it is absent or not a string.
template <detail::JsonValue J>
std::string string_member(const J& object, std::string_view key, std::string fallback = {}) {
  const J* v = member(object, key);
  return v != nullptr && v->is_string() ? v->template get<std::string>() : std::move(fallback);
}

}  // namespace corvane::json
