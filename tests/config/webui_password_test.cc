/*
 * Runs a table of passwords through ValidateWebUIPassword and compares the error text with the
 * expected message, or expects no error where the table has null.
 */
#include "config/webui_password.h"

#include <gtest/gtest.h>

namespace pellomira::config {
namespace {

TEST(ValidateWebUIPasswordTest, Rules) {
  const char* kLength = "WebUI password must be 12 to 256 bytes";
  const char* kSurrounding = "WebUI password must have valid UTF-8 and no surrounding whitespace";
  const char* kControl = "WebUI password cannot contain control characters";
  // Length counts bytes and is checked first: "ab" plus the three-byte U+2028 is 5 bytes and gets
  // the length message, although it also ends in whitespace. The \xff case has exactly 12 bytes,
  // so it passes the length rule and fails only as invalid UTF-8.
  struct Case {
    std::string password;
    const char* want;  // null: valid
  } cases[] = {
      {"abcdefghijkl", nullptr},
      {"abcdefghijk", kLength},
      {std::string(256, 'x'), nullptr},
      {std::string(257, 'x'), kLength},
      {"abcdefghijkl ", kSurrounding},
      {" abcdefghijkl", kSurrounding},
      {"abcdefghijkl\xe3\x80\x80", kSurrounding},  // ideographic space
      {"abcdefghijk\xff", kSurrounding},
      {"abcdef\tghijkl", kControl},
      {"abcdef\x7fghijkl", kControl},
      {"abcdef\xc2\x85ghijkl", kControl},  // U+0085 inside
      {"abcdef\xc2\xa0ghijkl", nullptr},   // no-break space inside is allowed
      {"pässwörter-ünd-ñ", nullptr},
      {"abcdef\xe2\x80\xa8ghi", nullptr},  // U+2028 inside: not a control character
      {"ab\xe2\x80\xa8", kLength},
  };
  for (const Case& c : cases) {
    Error err = ValidateWebUIPassword(c.password);
    if (c.want) {
      EXPECT_EQ(err.message(), c.want) << c.password;
    } else {
      EXPECT_FALSE(err) << c.password << ": " << err.message();
    }
  }
}

}  // namespace
}  // namespace pellomira::config
