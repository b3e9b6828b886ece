// A title for a conversation: the first line of its first message, with its
// white space collapsed, shortened at a word to about 60 characters.
#pragma once

#include <string>

namespace lumenary::server {

std::string titleFromMessage(const std::string& message);

}  // namespace lumenary::server
