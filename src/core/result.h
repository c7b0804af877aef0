// Result<T>: the value of a fallible call, or an Error that already carries the sentence
// the user reads. Every fallible function returns one; callers check and return early.
//
// A user-facing text is either a German/English pair (chosen at the command edge by
// is_german_ui) or a single text that exists in one language only (protocol, parser and
// internal texts). The detail is for the log and is never shown to the user. The code
// (core/error_code.h) names the failure for callers that act on one in particular; it
// is kNone unless such a caller exists.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error_code.h"

namespace corvane {

// Which of the four failure kinds an error is; callers decide about retries by kind,
// and tell particular failures apart by ErrorCode, never by matching the text.
enum class ErrorKind {
  kLocal,      // disk, keychain, database, internal invariant reported as a text
  kTransport,  // connection failed or dropped: retry later
  kRefused,    // the peer said no: show its reason
  kMalformed,  // the input is bad: say where
  kCancelled,  // a stop token ended the work
};

class Error {
 public:
  // One text, shown in every UI language (German-only or English-only texts).
  static Error message(std::string text, ErrorKind kind = ErrorKind::kLocal) {
    return Error(std::move(text), std::string(), kind);
  }
  // A German/English pair.
  static Error localized(std::string german, std::string english,
                         ErrorKind kind = ErrorKind::kLocal) {
    return Error(std::move(german), std::move(english), kind);
  }
  static Error cancelled() { return Error("cancelled", std::string(), ErrorKind::kCancelled); }

  // The text for the given UI language.
  const std::string& text(bool german) const {
    return (german || english_.empty()) ? german_ : english_;
  }
  // The text when the language does not matter (single texts, logs of pairs).
  const std::string& text() const { return german_; }
  bool is_pair() const { return !english_.empty(); }
  ErrorKind kind() const { return kind_; }
  ErrorCode code() const { return code_; }
  const std::string& detail() const { return detail_; }

  Error&& with_code(ErrorCode code) && {
    code_ = code;
    return std::move(*this);
  }
  Error& with_code(ErrorCode code) & {
    code_ = code;
    return *this;
  }

  Error&& with_detail(std::string detail) && {
    detail_ = std::move(detail);
    return std::move(*this);
  }
  Error& with_detail(std::string detail) & {
    detail_ = std::move(detail);
    return *this;
  }

  friend bool operator==(const Error& a, const Error& b) {
    return a.german_ == b.german_ && a.english_ == b.english_ && a.kind_ == b.kind_ &&
           a.code_ == b.code_;
  }

 private:
  Error(std::string german, std::string english, ErrorKind kind)
      : german_(std::move(german)), english_(std::move(english)), kind_(kind) {}

  std::string german_;
  std::string english_;
  std::string detail_;
  ErrorKind kind_;
  ErrorCode code_ = ErrorCode::kNone;
};

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> makes no sense");

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT implicit
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT implicit
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT implicit

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& {
    assert(!ok());
    return *error_;
  }
  Error&& error() && {
    assert(!ok());
    return std::move(*error_);
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

}  // namespace corvane

#define CV_CONCAT_INNER_(a, b) a##b
#define CV_CONCAT_(a, b) CV_CONCAT_INNER_(a, b)

// Returns the error of a Result/Status expression from the enclosing function. Each use
// names its local anew (__COUNTER__), so that a use inside the expression of another, in
// a lambda, shadows nothing.
#define CV_RETURN_IF_ERROR(expr) CV_RETURN_IF_ERROR_IMPL_(CV_CONCAT_(cv_status_, __COUNTER__), expr)
#define CV_RETURN_IF_ERROR_IMPL_(status, expr)          \
  do {                                                  \
    auto&& status = (expr);                             \
    if (!status.ok()) return std::move(status).error(); \
  } while (false)

// CV_ASSIGN_OR_RETURN(auto x, f()); declares x from the value or returns the error.
#define CV_ASSIGN_OR_RETURN(lhs, expr) \
  CV_ASSIGN_OR_RETURN_IMPL_(CV_CONCAT_(cv_result_, __COUNTER__), lhs, expr)
#define CV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return std::move(tmp).error();   \
  lhs = std::move(tmp).value()
