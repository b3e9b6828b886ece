// The interface's files, served for GET and HEAD outside the API: hashed
// assets cached for a year, everything else revalidated, and the page itself
// for the interface's own paths ("/callback", …).
#pragma once

#include <filesystem>

#include "http/http_types.h"
#include "http/router.h"

namespace lumenary::server {

Response staticFile(const std::filesystem::path& static_dir, const Request& request,
                    const Segments& segments);

}  // namespace lumenary::server
