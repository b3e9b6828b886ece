/*
 * Exercises the path from a request to the bytes served: mapping the request onto a table path,
 * choosing a MIME type by extension, and decompressing the stored Brotli body. The decompression
 * tests build their own input with the Brotli encoder, so they don't depend on the embedded table.
 * The last test uses the real table and compares it with files on disk, so it needs the built
 * interface in the source tree.
 */
#include "asset_store.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "mime_types.h"

namespace lumenary {
namespace {

// Reports an encoder failure with EXPECT_TRUE because the ASSERT macros can't be used in a
// function that returns a value.
std::vector<unsigned char> compress(const std::string& text) {
  size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<unsigned char> out(size);
  // size goes in as the capacity of out and comes back as the number of bytes written, which is
  // why out is trimmed to it afterwards.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

TEST(BrotliDecompress, RoundTripsEmptySmallAndLargeBodies) {
  // The fixed seed makes each run use the same text. Random letters carry over four bits each, so
  // the 3 MiB body stays above 1 MiB when compressed and tests large input as well as large
  // output.
  std::mt19937 random(7);
  std::string large(3 * 1024 * 1024, '\0');
  for (auto& c : large) c = static_cast<char>('a' + random() % 26);
  for (const std::string& text : {std::string(), std::string("<!doctype html>"), large}) {
    auto compressed = compress(text);
    auto decoded = brotli_decompress(compressed);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, text);
  }
}

TEST(BrotliDecompress, RefusesTruncatedTrailingAndEmptyInput) {
  auto compressed = compress(std::string(5000, 'x') + "tail");
  auto truncated = compressed;
  truncated.resize(truncated.size() / 2);
  EXPECT_FALSE(brotli_decompress(truncated).has_value());
  auto trailing = compressed;
  trailing.push_back(0);
  EXPECT_FALSE(brotli_decompress(trailing).has_value());
  // No bytes at all is refused, whereas the compressed form of an empty text is a valid stream
  // that decodes to an empty body.
  EXPECT_FALSE(brotli_decompress(std::vector<unsigned char>{}).has_value());
}

TEST(AssetPath, MapsRequestPathsOntoTablePaths) {
  struct Case {
    const char* request;
    const char* expected;
  } cases[] = {{"", "/index.html"},
               {"/", "/index.html"},
               {"/?x=1", "/index.html"},
               {"/index.html", "/index.html"},
               {"/assets/a.js#f", "/assets/a.js"},
               {"terms.html", "/terms.html"}};
  for (const auto& c : cases) EXPECT_EQ(asset_path_for_request(c.request), c.expected) << c.request;
}

TEST(MimeType, ByExtension) {
  EXPECT_EQ(mime_type_for("index.html"), "text/html; charset=utf-8");
  // With two dots, the part after the last one decides.
  EXPECT_EQ(mime_type_for("a.b.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type_for("style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(mime_type_for("logo.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type_for("README"), "application/octet-stream");
}

// The table compiled into this build holds the built interface, and every
// entry decodes to exactly the file in the dist directory.
TEST(EmbeddedAssets, MatchTheBuiltInterface) {
  auto table = embedded_assets();
  const EmbeddedAsset* index = find_asset(table, "/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->mime_type, "text/html; charset=utf-8");
  for (const auto& asset : table) {
    auto body = brotli_decompress({asset.compressed, asset.compressed_size});
    ASSERT_TRUE(body.has_value()) << asset.path;
    // A file that can't be opened reads as empty, so a table entry with content but no file on
    // disk fails the comparison below.
    std::ifstream file(
        std::string(LUMENARY_SOURCE_DIR) + "/interface/dist" + std::string(asset.path),
        std::ios::binary);
    std::string expected((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(*body, expected) << asset.path;
  }
  auto decoded_index = brotli_decompress({index->compressed, index->compressed_size});
  EXPECT_NE(decoded_index->find("<div id=\"root\">"), std::string::npos);
}

}  // namespace
}  // namespace lumenary
