/*
 * Turns a request path into a key of the embedded table, finds the entry by exact comparison and
 * unpacks Brotli data into a string. The path has to be normalised before the lookup, because the
 * lookup itself does no clean-up.
 */
#include "asset_store.h"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace lumenary {

std::string asset_path_for_request(std::string_view request_path) {
  // Whichever mark comes first ends the path: "/app.js?v=1#top" becomes "/app.js", and "?v=1"
  // becomes empty and so selects the index page.
  auto cut = request_path.find_first_of("?#");
  if (cut != std::string_view::npos) request_path = request_path.substr(0, cut);
  if (request_path.empty() || request_path == "/") return "/index.html";
  std::string path(request_path);
  if (path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

// The first match wins. The result points into the table, so it is valid only while the table's
// storage lives.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
  for (const auto& asset : table) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  std::string output;
  std::array<uint8_t, 64 * 1024> buffer{};
  size_t available_in = compressed.size();
  const uint8_t* next_in = compressed.data();
  for (;;) {
    size_t available_out = buffer.size();
    uint8_t* next_out = buffer.data();
    BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                               &available_out, &next_out, nullptr);
    // Append before looking at the result, since the final pass can carry output too. A 150 KiB
    // file arrives as 64, 64 and 22 KiB.
    output.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the table is corrupt.
        if (available_in != 0) return std::nullopt;
        return output;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // All input is given at once: asking for more means truncation.
        return std::nullopt;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}
}  // namespace lumenary
