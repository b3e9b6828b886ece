/*
 * Runs a table of byte strings through decode_utf8_lossy and is_valid_utf8, and ties the two
 * together: an input counts as valid exactly when lossy decoding leaves it unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "file_io.h"

namespace lumenary {
namespace {

// A macro, not a constant, so that it joins neighbouring literals at compile time, as in "a" RC
// "z".
#define RC "\xEF\xBF\xBD"

struct Utf8Case {
  const char* name;
  std::string input;
  std::string decoded;
};

// One U+FFFD per maximal invalid subpart, as browsers and the WHATWG decoder do.
TEST(Utf8, LossyDecodingAndValidationAgree) {
  const Utf8Case cases[] = {
      {"ascii", "plain", "plain"},
      {"two three four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", "a" RC "z"},
      {"invalid lead", "\xFF\xFE", RC RC},
      {"overlong two-byte lead", "\xC0\xAF", RC RC},
      {"overlong three-byte", "\xE0\x80\xAF", RC RC RC},
      {"surrogate", "\xED\xA0\x80", RC RC RC},
      {"above U+10FFFF", "\xF4\x90\x80\x80", RC RC RC RC},
      {"truncated four-byte at end", "x\xF0\x9F\x98", "x" RC},
      {"truncated three-byte before ascii", "\xE2\x82z", RC "z"},
      {"replacement character itself", RC, RC},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.input), c.decoded) << c.name;
    // Input that already holds U+FFFD is valid: EF BF BD decodes to itself, so the comparison
    // gives true.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.decoded) << c.name;
  }
}

}  // namespace
}  // namespace lumenary
