// The request size limits: every request's body is read whole up to 1 MB;
// an upload that streams its body to a file may send up to 200 MB.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumenary::server {

constexpr size_t kBodyLimitBytes = 1024 * 1024;
constexpr uint64_t kUploadLimitBytes = 200ull * 1024 * 1024;

}  // namespace lumenary::server
