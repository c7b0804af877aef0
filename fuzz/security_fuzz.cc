// Fuzz entry for the readers of incoming message security that see a stranger's bytes
// first: the OpenPGP armor and packet pre-scan, the BER/DER reader (with a full walk of
// every element, string joining, object identifiers and DER re-encoding) and the
// Authentication-Results parser. The first input byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "mail/auth_results.h"
#include "crypto/der_reader.h"
#include "crypto/openpgp_prescan.h"

namespace {

using namespace corvane::crypto;
using namespace corvane::mail;

void walk(const der::Element& e, int depth) {
  if (depth > der::kMaxDerDepth + 2) __builtin_trap();  // the reader must bound nesting
  if (e.is_universal(der::kOid)) (void)der::oid_text(e);
  if (e.is_universal(der::kOctetString) || e.is_context(0)) (void)der::octet_string_value(e);
  if (!e.constructed) return;
  (void)der::reencode_definite(e, 0x31);
  auto kids = der::children(e);
  if (!kids.ok()) return;
  for (const der::Element& k : *kids) walk(k, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t which = data[0] % 3;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (which == 0) {
    const std::vector<std::uint8_t> bytes(data + 1, data + size);
    (void)pgp::scan_message(bytes);
    (void)pgp::key_ids_of(bytes);
    auto armored = pgp::dearmor(text, "PGP MESSAGE");
    if (armored.ok()) (void)pgp::scan_message(*armored);
  } else if (which == 1) {
    der::Bytes rest(data + 1, size - 1);
    while (!rest.empty()) {
      der::Bytes after;
      auto e = der::read_element(rest, &after);
      if (!e.ok()) break;
      walk(*e, 0);
      rest = after;
    }
  } else {
    (void)parse_authentication_results(text);
    (void)parse_authentication_results(text, std::string_view("example.com"));
  }
  return 0;
}
