#include "platform/secret_text.h"

#include <openssl/crypto.h>

namespace corvane::platform {

void wipe_string(std::string& text) {
  // The whole capacity: a shrunk or cleared string keeps old bytes beyond size().
  if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

}  // namespace corvane::platform
