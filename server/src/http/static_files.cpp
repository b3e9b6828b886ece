/*
 * Maps a decoded path to a file under the interface directory, or to index.html when the path
 * looks like a page of the interface. staticFile checks the segments first, then resolves symbolic
 * links and compares the result with the root, and reads the file last.
 */
#include "http/static_files.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "http/json_response.h"
#include "mime_types.h"

namespace lumenary::server {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> readWholeFile(const fs::path& file) {
  // Read straight into a string of the file's size: no stream buffer copy.
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  // The file was opened at its end, so the position is its size.
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  std::string text(static_cast<size_t>(size), '\0');
  in.seekg(0);
  if (size > 0 && !in.read(text.data(), size)) return std::nullopt;
  return text;
}

}  // namespace

Response staticFile(const fs::path& static_dir, const Request& request, const Segments& segments) {
  std::error_code ec;
  if (static_dir.empty() || !fs::is_regular_file(static_dir / "index.html", ec)) {
    return errorResponse(
        404,
        "The interface is not built: run `make interface`, or start the server with "
        "--static-dir",
        "INTERFACE_NOT_BUILT");
  }
  fs::path relative;
  for (const std::string& segment : segments) {
    // Segments arrive decoded, so "%2e%2e" is already ".." here. The explicit length 2 keeps the
    // NUL byte in the search set; a plain C string would stop before it.
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find_first_of(std::string("\\\0", 2)) != std::string::npos) {
      return errorResponse(404, "Not found", "NOT_FOUND");
    }
    relative /= segment;
  }
  const fs::path root = fs::canonical(static_dir, ec);
  if (ec) return errorResponse(404, "Not found", "NOT_FOUND");
  fs::path file = root / relative;
  bool fallback = false;
  if (relative.empty()) {
    file = root / "index.html";
  } else if (!fs::is_regular_file(file, ec)) {
    // Paths of the single-page interface ("/callback", …) get the page itself;
    // a missing asset (a name with an extension) is a plain 404.
    if (!segments.back().empty() && segments.back().find('.') != std::string::npos) {
      return errorResponse(404, "Not found", "NOT_FOUND");
    }
    file = root / "index.html";
    fallback = true;
  }
  // Symbolic links must not lead out of the interface directory.
  fs::path resolved = fs::canonical(file, ec);
  if (ec) return errorResponse(404, "Not found", "NOT_FOUND");
  // Compares whole path components: with the root /a/ui, a file in /a/ui2 is refused, though a
  // plain string prefix test would accept it.
  auto [root_end, unused] =
      std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
  (void)unused;
  if (root_end != root.end()) return errorResponse(404, "Not found", "NOT_FOUND");
  auto content = readWholeFile(resolved);
  if (!content) return errorResponse(404, "Not found", "NOT_FOUND");
  Response response;
  response.content_type = std::string(mime_type_for(resolved.filename().string()));
  // The file is read for HEAD too, so an unreadable one gives the same 404 as for GET.
  response.body = request.method == "HEAD" ? std::string() : std::move(*content);
  // "/assets/x" with no such file gets index.html, which must not be cached for a year under that
  // path; hence the test of fallback.
  const bool hashed_asset = !fallback && !segments.empty() && segments[0] == "assets";
  response.headers.emplace_back("Cache-Control",
                                hashed_asset ? "public, max-age=31536000, immutable" : "no-cache");
  return response;
}

}  // namespace lumenary::server
