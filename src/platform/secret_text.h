// SecretText: text that holds a secret (a password, a Base64 key) and overwrites its
// whole buffer, including spare capacity, whenever it lets go of it.
//
// Interim type of the keychain and vault seams until the shared secret containers
// exist; it converts to and from std::string_view only explicitly.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace corvane::platform {

void wipe_string(std::string& text);

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) : text_(text) {}
  // Takes the buffer of `text` and wipes whatever stays behind in it.
  explicit SecretText(std::string&& text) : text_(std::move(text)) { wipe_string(text); }
  SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
    wipe_string(other.text_);
  }
  SecretText& operator=(const SecretText& other) {
    if (this != &other) {
      wipe_string(text_);
      text_ = other.text_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe_string(text_);
      text_ = std::move(other.text_);
      wipe_string(other.text_);
    }
    return *this;
  }
  ~SecretText() { wipe_string(text_); }

  std::string_view view() const { return text_; }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  friend bool operator==(const SecretText& a, const SecretText& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
};

}  // namespace corvane::platform
