/*
 * Pins down the header checks behind resuming an HTTP download: whether a range reply fits the
 * local offset, whether the saved validators still match the response, and whether a body length
 * is known. The checks work on header text and saved metadata alone, so each test passes in
 * literals and compares the verdict. Doubtful input, such as a malformed number or a weak tag,
 * counts as no proof.
 */
#include "transfer/http/resume_validation.h"

#include <gtest/gtest.h>

#include "base/part_meta.h"

namespace pellomira::transfer {
namespace {

// The end is inclusive, so the total must be at least end + 1: 100-199 fits a total of 200 but not
// 199.
TEST(ValidateContentRangeTest, AcceptsOnlyARangeStartingAtTheOffset) {
  struct Case {
    const char* header;
    int64_t offset;
    bool ok;
    int64_t end;
    int64_t total;
  };
  const Case cases[] = {
      {"bytes 100-199/200", 100, true, 199, 200},
      {"  bytes 100-100/101 ", 100, true, 100, 101},  // trimmed; a one-byte range
      {"bytes 0-0/4096", 0, true, 0, 4096},
      {"bytes 99-199/200", 100, false, 0, 0},   // starts elsewhere
      {"bytes 100-99/200", 100, false, 0, 0},   // end before start
      {"bytes 100-199/199", 100, false, 0, 0},  // total not past the end
      {"bytes 100-199/*", 100, false, 0, 0},    // unknown total
      {"bytes */200", 100, false, 0, 0},
      {"bytes=100-199/200", 100, false, 0, 0},
      {"Bytes 100-199/200", 100, false, 0, 0},  // unit is case-sensitive
      {"bytes 100-199/200, bytes 300-399/400", 100, false, 0, 0},
      {"bytes 100-99999999999999999999/99999999999999999999", 100, false, 0, 0},  // > int64
      {"bytes -1-5/10", -1, false, 0, 0},
      {"", 100, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = ValidateContentRange(c.header, c.offset);
    // This has to stop the test on a mismatch, because the code below reads either the error or
    // the value according to c.ok.
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(Is(r.error(), kErrInvalidContentRange));
      // The message is compared in full, so rewording it breaks this test.
      EXPECT_EQ(r.error().message(), "http_invalid_content_range");
      continue;
    }
    EXPECT_EQ(r->end, c.end);
    EXPECT_EQ(r->total, c.total);
  }
}

// An offset equal to the total means no bytes remain, which is why 4096 of 4096 is accepted. The
// 40960 case would slip through a comparison by prefix.
TEST(ValidUnsatisfiedRangeTest, BlankOrTotalEqualToOffset) {
  EXPECT_TRUE(ValidUnsatisfiedRange("", 4096));
  EXPECT_TRUE(ValidUnsatisfiedRange("   ", 4096));
  EXPECT_TRUE(ValidUnsatisfiedRange("bytes */4096", 4096));
  EXPECT_TRUE(ValidUnsatisfiedRange(" bytes */4096 ", 4096));
  EXPECT_FALSE(ValidUnsatisfiedRange("bytes */4095", 4096));
  EXPECT_FALSE(ValidUnsatisfiedRange("bytes */40960", 4096));
  EXPECT_FALSE(ValidUnsatisfiedRange("bytes 0-4095/4096", 4096));
  EXPECT_FALSE(ValidUnsatisfiedRange("bytes */", 4096));
  EXPECT_FALSE(ValidUnsatisfiedRange("bytes */99999999999999999999", 4096));
}

// The status is fixed at 206, so only the headers vary between cases.
net::Response responseWith(net::Headers headers) {
  net::Response r;
  r.status = 206;
  r.headers = std::move(headers);
  return r;
}

TEST(SameHTTPValidatorTest, StrongETagFirstThenLastModified) {
  const std::string lm = "Mon, 01 Jan 2024 00:00:00 GMT";
  PartMeta strong{.etag = "\"v1\"", .last_modified = lm};
  // The lower-case name shows that header lookup ignores case.
  EXPECT_TRUE(SameHTTPValidator(strong, responseWith({{"etag", "\"v1\""}})));
  // With a strong ETag recorded, a matching Last-Modified does not stand in for it.
  EXPECT_FALSE(
      SameHTTPValidator(strong, responseWith({{"ETag", "\"v2\""}, {"Last-Modified", lm}})));
  EXPECT_FALSE(SameHTTPValidator(strong, responseWith({{"Last-Modified", lm}})));
  EXPECT_FALSE(SameHTTPValidator(strong, responseWith({{"ETag", "W/\"v1\""}})));

  // A weak tag is passed over and the date decides, so even a different ETag in the response is
  // accepted when Last-Modified matches.
  PartMeta weak{.etag = "W/\"v1\"", .last_modified = lm};
  EXPECT_TRUE(
      SameHTTPValidator(weak, responseWith({{"ETag", "\"other\""}, {"Last-Modified", lm}})));
  EXPECT_FALSE(SameHTTPValidator(weak, responseWith({{"ETag", "W/\"v1\""}})));
  EXPECT_FALSE(
      SameHTTPValidator(weak, responseWith({{"Last-Modified", "Mon, 01 Jan 2024 00:00:01 GMT"}})));

  // With neither a strong tag nor a date there is nothing to compare. Identical weak tags do not
  // match, and neither do two absent values.
  PartMeta weak_only{.etag = "W/\"v1\""};
  EXPECT_FALSE(SameHTTPValidator(weak_only, responseWith({{"ETag", "W/\"v1\""}})));
  EXPECT_FALSE(SameHTTPValidator(PartMeta{}, responseWith({})));
}

// -1 stands for unknown, while 0 is a real length. A signed number is malformed, and chunked
// encoding overrides a length that would otherwise parse.
TEST(ContentLengthTest, UnknownWhenAbsentMalformedOrChunked) {
  EXPECT_EQ(ContentLength(responseWith({{"Content-Length", "42"}})), 42);
  EXPECT_EQ(ContentLength(responseWith({{"Content-Length", "0"}})), 0);
  EXPECT_EQ(ContentLength(responseWith({})), -1);
  EXPECT_EQ(ContentLength(responseWith({{"Content-Length", "-1"}})), -1);
  EXPECT_EQ(ContentLength(responseWith({{"Content-Length", "+5"}})), -1);
  EXPECT_EQ(
      ContentLength(responseWith({{"Content-Length", "12"}, {"Transfer-Encoding", "chunked"}})),
      -1);
}

// The W/ prefix makes a tag weak, and an empty one is not strong either.
TEST(ResumeValidationTest, StrongETag) {
  EXPECT_TRUE(IsStrongETag("\"a\""));
  EXPECT_FALSE(IsStrongETag("W/\"a\""));
  EXPECT_FALSE(IsStrongETag(""));
}

}  // namespace
}  // namespace pellomira::transfer
