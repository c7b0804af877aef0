#include "core/json.h"

#include <limits>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/secret.h"

namespace corvane::json {
namespace {

constexpr std::size_t kMaxKeyInMessage = 64;

bool key_fits_message(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyInMessage) return false;
  for (char c : key) {
    if (c < 0x20 || c > 0x7e || c == '`') return false;
  }
  return true;
}

// Builds the DOM from SAX events; refuses a key that its object already holds.
// Open containers are kept as pointers into the tree: values are only ever added to the
// innermost open container, so the storage that holds the outer ones never moves while
// they are open.
template <class J>
class StrictBuilder {
 public:
  explicit StrictBuilder(std::size_t max_values = std::numeric_limits<std::size_t>::max())
      : max_values_(max_values) {}

  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t& /*raw*/) { return put(J(v)); }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(binary_t& /*v*/) { return false; }  // never produced by JSON text

  bool start_object(std::size_t /*size*/) { return open(J::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*size*/) { return open(J::array()); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    J* object = stack_.back();
    if (object->contains(k)) {
      duplicate_ = true;
      duplicate_key_ = key_fits_message(k) ? k : string_t();
      return false;
    }
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*ex*/) {
    // The library's own message quotes the offending token; keep only the position.
    // `position` counts the characters read, the offending one included.
    error_offset_ = position > 0 ? position - 1 : 0;
    trailing_ = done_;
    return false;
  }

  Result<J> finish(bool parsed) && {
    if (parsed) return std::move(root_);
    if (too_deep_) return Error::message("nesting too deep", ErrorKind::kMalformed);
    if (too_many_) {
      return Error::message(kTooManyJsonValuesText, ErrorKind::kMalformed)
          .with_code(ErrorCode::kTooManyJsonValues);
    }
    if (duplicate_) {
      if (duplicate_key_.empty()) return Error::message("duplicate field", ErrorKind::kMalformed);
      return Error::message(fmt::format("duplicate field `{}`", duplicate_key_),
                            ErrorKind::kMalformed);
    }
    if (trailing_) {
      return Error::message(fmt::format("trailing characters after JSON value at byte {}",
                                        error_offset_),
                            ErrorKind::kMalformed);
    }
    return Error::message(fmt::format("invalid JSON at byte {}", error_offset_),
                          ErrorKind::kMalformed);
  }

 private:
  // Places a finished scalar or a new container; returns the placed value.
  J* place(J&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      if (!root_.is_structured()) done_ = true;
      return &root_;
    }
    J* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(value));
      return &parent->back();
    }
    auto placed = parent->emplace(std::move(key_), std::move(value));
    return &*placed.first;
  }

  bool count() {
    if (++values_ <= max_values_) return true;
    too_many_ = true;
    return false;
  }

  bool put(J&& value) {
    if (!count()) return false;
    place(std::move(value));
    return true;
  }

  bool open(J&& container) {
    if (!count()) return false;
    // Copying, writing and destroying a DOM recurse over its depth: refuse it here, before
    // a tree deep enough to exhaust the stack exists.
    if (stack_.size() >= kMaxNestingDepth) {
      too_deep_ = true;
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

 private:
  J root_;
  std::vector<J*> stack_;
  string_t key_;
  bool done_ = false;
  bool duplicate_ = false;
  string_t duplicate_key_;
  bool trailing_ = false;
  bool too_deep_ = false;
  bool too_many_ = false;
  std::size_t values_ = 0;
  const std::size_t max_values_;
  std::size_t error_offset_ = 0;
};

template <class J>
Result<J> parse_with(std::string_view text,
                     std::size_t max_values = std::numeric_limits<std::size_t>::max()) {
  // The library's reader takes a NUL byte for the end of the input and would ignore what
  // follows it; JSON text never holds one (inside strings it must be escaped).
  if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Error::message(fmt::format("invalid JSON at byte {}", nul), ErrorKind::kMalformed);
  }
  StrictBuilder<J> builder(max_values);
  bool parsed = false;
  try {
    parsed = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                          /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    // The SAX parser reports through parse_error and does not throw; this is a guard
    // against allocation failure inside the library.
    return Error::message("invalid JSON", ErrorKind::kMalformed);
  }
  return std::move(builder).finish(parsed);
}

template <class J>
std::string write_with(const J& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<nlohmann::json> parse_strict(std::string_view text) {
  return parse_with<nlohmann::json>(text);
}

Result<nlohmann::json> parse_strict(std::string_view text, std::size_t max_values) {
  return parse_with<nlohmann::json>(text, max_values);
}

Result<nlohmann::ordered_json> parse_strict_ordered(std::string_view text) {
  return parse_with<nlohmann::ordered_json>(text);
}

std::string write_compact(const nlohmann::json& value) { return write_with(value); }
std::string write_compact(const nlohmann::ordered_json& value) { return write_with(value); }

Error missing_field_error(std::string_view key) {
  return Error::message(fmt::format("missing field `{}`", key), ErrorKind::kMalformed);
}

Error invalid_type_error(std::string_view key, std::string_view expected) {
  return Error::message(fmt::format("invalid type for `{}`: expected {}", key, expected),
                        ErrorKind::kMalformed);
}

Error not_an_object_error() {
  return Error::message("invalid type: expected an object", ErrorKind::kMalformed);
}

namespace detail {

Error integer_range_error(std::string_view key, std::intmax_t min, std::uintmax_t max) {
  return Error::message(
      fmt::format("invalid value for `{}`: expected an integer from {} to {}", key, min, max),
      ErrorKind::kMalformed);
}

bool is_whole_beyond_64_bits(double d) {
  return std::isfinite(d) && d == std::trunc(d) &&
         (d < -9223372036854775808.0 || d >= 18446744073709551616.0);
}

}  // namespace detail
void wipe_strings(nlohmann::json& value) {
  // An explicit stack: a tree built outside the strict reader may be of any depth.
  std::vector<nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    nlohmann::json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      wipe_string(v->get_ref<std::string&>());
    } else if (v->is_structured()) {
      for (nlohmann::json& item : *v) pending.push_back(&item);
    }
  }
}

}  // namespace corvane::json
