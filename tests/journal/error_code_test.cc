/*
 * Feeds a table of raw error texts to CompactErrorCode and compares the short code that comes back
 * for each.
 */
#include "journal/error_code.h"

#include <gtest/gtest.h>

namespace pellomira::journal {
namespace {

TEST(CompactErrorCodeTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Leading blanks go, then the text ends at the first colon or whitespace; a dot, quote or
  // non-ASCII letter in what is left turns it into "error".
  const std::vector<Case> cases = {
      {"", ""},
      {"   \t", ""},
      {"download_size_mismatch: received=1 actual=2", "download_size_mismatch"},
      {"  irc_gline\r\nmore", "irc_gline"},
      {"dcc-connect-failed\tdetail", "dcc-connect-failed"},
      {"Context_Deadline_42", "Context_Deadline_42"},
      {"context canceled", "context"},
      {"größe_falsch: x", "error"},
      {"bad.code", "error"},
      {"quote\"inside", "error"},
      {std::string(100, 'a') + ": x", std::string(80, 'a')},
      // The 80-byte cut comes before the character test.
      {std::string(80, 'a') + "!", std::string(80, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(CompactErrorCode(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pellomira::journal
