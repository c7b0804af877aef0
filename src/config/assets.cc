/*
 * Serves assets by path and collects the content security policy hashes of a page. Both go through
 * lookup, which hashes the name to one slot and then compares the name stored there. Asset bytes
 * are held brotli-compressed: get unpacks them into a new string on each call, while list hands
 * out views of the compressed bytes. A source without a table acts as an empty one.
 */
#include "config/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace corvane::config {
namespace {

constexpr std::size_t kWindow = 4096;

// The hash gives a slot even for a name that is not in the table, so only the comparison tells a
// hit from a miss. The result points into entries and lives no longer than they do.
template <typename Entry>
const Entry* lookup(std::string_view key, std::uint64_t hash_key,
                    std::span<const Displacement> displacements, std::span<const Entry> entries,
                    std::string_view Entry::*name) {
  std::optional<std::size_t> slot = find_slot(key, hash_key, displacements, entries.size());
  if (!slot) return nullptr;
  const Entry& e = entries[*slot];
  return e.*name == key ? &e : nullptr;
}

}  // namespace

// Gives nothing for damaged or cut-off data, dropping what was already unpacked. Empty input fails
// too: the decoder asks for bytes and there are none.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(compressed.size());
  std::uint8_t in_window[kWindow];
  std::uint8_t out_window[kWindow];
  std::size_t fed = 0;
  std::size_t avail_in = 0;
  const std::uint8_t* next_in = in_window;
  for (;;) {
    // Refilled only once the decoder has used up the window, since copying earlier would overwrite
    // unread bytes.
    if (avail_in == 0 && fed < compressed.size()) {
      std::size_t n = std::min(kWindow, compressed.size() - fed);
      std::copy_n(compressed.data() + fed, n, in_window);
      fed += n;
      avail_in = n;
      next_in = in_window;
    }
    std::size_t avail_out = kWindow;
    std::uint8_t* next_out = out_window;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                          &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(out_window), kWindow - avail_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (fed >= compressed.size()) return std::nullopt;  // the stream ends early
        continue;
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

std::optional<std::string> AssetSource::get(std::string_view key) const {
  if (table_ == nullptr) return std::nullopt;
  const AssetEntry* e = lookup(key, table_->hash_key, table_->displacements, table_->entries,
                               &AssetEntry::path);
  if (e == nullptr) return std::nullopt;
  return brotli_decompress(e->bytes);
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> AssetSource::list()
    const {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
  if (table_ == nullptr) return out;
  for (const AssetEntry& e : table_->entries) out.emplace_back(e.path, e.bytes);
  return out;
}

// The global hashes come first and are returned even for an unknown page. A hash in both lists
// appears twice.
std::vector<CspHash> AssetSource::page_hashes(std::string_view page) const {
  std::vector<CspHash> out(global_hashes_.begin(), global_hashes_.end());
  if (pages_ == nullptr) return out;
  if (const PageHashes* p = lookup(page, pages_->hash_key, pages_->displacements,
                                   pages_->entries, &PageHashes::page)) {
    out.insert(out.end(), p->hashes.begin(), p->hashes.end());
  }
  return out;
}

}  // namespace corvane::config
