// Content types of the files the interface is built into, by file extension.
// Used where those files are served: the shell's embedded assets and the local
// API's static files. Pure; safe from any thread.
#pragma once

#include <string_view>

namespace lumenary {

// MIME type for a file name, by extension; "application/octet-stream" otherwise.
std::string_view mime_type_for(std::string_view file_name);

}  // namespace lumenary
