#include "transfer/http/resume_validation.h"

#include <gtest/gtest.h>

#include "transfer/http/part_meta.h"

namespace pellomira::transfer {
namespace {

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
    auto r = validateContentRange(c.header, c.offset);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(Is(r.error(), kErrInvalidContentRange));
      EXPECT_EQ(r.error().message(), "http_invalid_content_range");
      continue;
    }
    EXPECT_EQ(r->end, c.end);
    EXPECT_EQ(r->total, c.total);
  }
}

TEST(ValidUnsatisfiedRangeTest, BlankOrTotalEqualToOffset) {
  EXPECT_TRUE(validUnsatisfiedRange("", 4096));
  EXPECT_TRUE(validUnsatisfiedRange("   ", 4096));
  EXPECT_TRUE(validUnsatisfiedRange("bytes */4096", 4096));
  EXPECT_TRUE(validUnsatisfiedRange(" bytes */4096 ", 4096));
  EXPECT_FALSE(validUnsatisfiedRange("bytes */4095", 4096));
  EXPECT_FALSE(validUnsatisfiedRange("bytes */40960", 4096));
  EXPECT_FALSE(validUnsatisfiedRange("bytes 0-4095/4096", 4096));
  EXPECT_FALSE(validUnsatisfiedRange("bytes */", 4096));
  EXPECT_FALSE(validUnsatisfiedRange("bytes */99999999999999999999", 4096));
}

net::Response responseWith(net::Headers headers) {
  net::Response r;
  r.status = 206;
  r.headers = std::move(headers);
  return r;
}

TEST(SameHTTPValidatorTest, StrongETagFirstThenLastModified) {
  const std::string lm = "Mon, 01 Jan 2024 00:00:00 GMT";
  partMeta strong{.etag = "\"v1\"", .last_modified = lm};
  EXPECT_TRUE(sameHTTPValidator(strong, responseWith({{"etag", "\"v1\""}})));
  // With a strong ETag recorded, a matching Last-Modified does not stand in for it.
  EXPECT_FALSE(
      sameHTTPValidator(strong, responseWith({{"ETag", "\"v2\""}, {"Last-Modified", lm}})));
  EXPECT_FALSE(sameHTTPValidator(strong, responseWith({{"Last-Modified", lm}})));
  EXPECT_FALSE(sameHTTPValidator(strong, responseWith({{"ETag", "W/\"v1\""}})));

  partMeta weak{.etag = "W/\"v1\"", .last_modified = lm};
  EXPECT_TRUE(
      sameHTTPValidator(weak, responseWith({{"ETag", "\"other\""}, {"Last-Modified", lm}})));
  EXPECT_FALSE(sameHTTPValidator(weak, responseWith({{"ETag", "W/\"v1\""}})));
  EXPECT_FALSE(
      sameHTTPValidator(weak, responseWith({{"Last-Modified", "Mon, 01 Jan 2024 00:00:01 GMT"}})));

  partMeta weak_only{.etag = "W/\"v1\""};
  EXPECT_FALSE(sameHTTPValidator(weak_only, responseWith({{"ETag", "W/\"v1\""}})));
  EXPECT_FALSE(sameHTTPValidator(partMeta{}, responseWith({})));
}

TEST(ContentLengthTest, UnknownWhenAbsentMalformedOrChunked) {
  EXPECT_EQ(contentLength(responseWith({{"Content-Length", "42"}})), 42);
  EXPECT_EQ(contentLength(responseWith({{"Content-Length", "0"}})), 0);
  EXPECT_EQ(contentLength(responseWith({})), -1);
  EXPECT_EQ(contentLength(responseWith({{"Content-Length", "-1"}})), -1);
  EXPECT_EQ(contentLength(responseWith({{"Content-Length", "+5"}})), -1);
  EXPECT_EQ(
      contentLength(responseWith({{"Content-Length", "12"}, {"Transfer-Encoding", "chunked"}})),
      -1);
}

TEST(PartMetaTest, EncodesInOrderAndOmitsEmptyFields) {
  partMeta m{.url = "http://h/f?a=1&b=<2>", .created_at = "2024-05-01T12:00:00Z"};
  EXPECT_EQ(m.Encode(),
            R"({"url":"http://h/f?a=1\u0026b=\u003c2\u003e","created_at":"2024-05-01T12:00:00Z"})");
  m.expected_size = 7;
  m.etag = "\"e\"";
  m.last_modified = "Mon, 01 Jan 2024 00:00:00 GMT";
  std::string text = m.Encode();
  EXPECT_EQ(
      text,
      R"({"url":"http://h/f?a=1\u0026b=\u003c2\u003e","expected_size":7,"etag":"\"e\"",)"
      R"("last_modified":"Mon, 01 Jan 2024 00:00:00 GMT","created_at":"2024-05-01T12:00:00Z"})");
  auto back = partMeta::Decode(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->url, m.url);
  EXPECT_EQ(back->expected_size, 7);
  EXPECT_EQ(back->etag, m.etag);
  EXPECT_EQ(back->last_modified, m.last_modified);
  EXPECT_EQ(back->created_at, m.created_at);
}

TEST(PartMetaTest, DecodeRejectsWrongShapes) {
  for (const char* bad : {"", "{", "[]", "\"x\"", R"({"url":5})", R"({"expected_size":"5"})",
                          R"({"expected_size":1.5})", R"({"expected_size":9223372036854775808})",
                          R"({"etag":true})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(partMeta::Decode(bad).ok());
  }
  auto lenient = partMeta::Decode(R"({"url":"u","other":[1],"etag":null})");
  ASSERT_TRUE(lenient.ok());
  EXPECT_EQ(lenient->url, "u");
  EXPECT_EQ(lenient->expected_size, 0);
}

TEST(PartMetaTest, StrongETag) {
  EXPECT_TRUE(isStrongETag("\"a\""));
  EXPECT_FALSE(isStrongETag("W/\"a\""));
  EXPECT_FALSE(isStrongETag(""));
}

}  // namespace
}  // namespace pellomira::transfer
