// The desktop's own opener: the program that opens a URL in the user's
// browser, or a folder in the file browser, when given it as its one argument
// ("xdg-open" on Linux). Looked up in PATH.
#pragma once

#include <string>

namespace lumenary {

std::string system_opener_command();

}  // namespace lumenary
