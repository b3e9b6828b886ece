// Looks up embedded interface files by request path and decompresses them.
// Pure functions over an asset table; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "embedded_assets.h"

namespace lumenary {

// Maps the path of a request to the app's scheme onto a table path: the query
// and fragment are dropped and "/" (or an empty path) means "/index.html".
std::string asset_path_for_request(std::string_view request_path);

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path);

// Streaming Brotli decode. Fails (nullopt) on corrupt or truncated input and on
// trailing bytes after the end of the stream.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> compressed);

}  // namespace lumenary
