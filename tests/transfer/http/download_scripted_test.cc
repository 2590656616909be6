// DownloadToFile against a scripted server that misbehaves on demand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "base/sha256.h"
#include "download_fixture.h"
#include "re2/re2.h"
#include "support/scripted_http_server.h"
#include "transfer/http/download.h"

namespace pellomira::transfer {
namespace {

using ::testing::HasSubstr;
using testing::RecordedRequest;
using testing::ScriptedHttpServer;
using testing::ScriptedReply;
using testing::StaticFileReply;
using testing::TempDir;

// The quotes belong to the tag. A strong tag like this one may be sent in If-Range; one with the
// W/ prefix may not.
const std::string kETag = "\"v1\"";
const std::string kOtherETag = "\"v2\"";
const std::string kLastModified = "Mon, 01 Jan 2024 00:00:00 GMT";
const std::string kOldDest = "previous destination content";

// Sets just the status, headers and body. Tests that need a broken or stalled body set cut_after
// and then on the returned value.
ScriptedReply reply(int status, testing::HeaderList headers, std::string body = "") {
  ScriptedReply r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Dest() lies in out/, which the fixture does not create, so a download into an empty dir_ also
// has to make that directory. Tests pair a scripted answer with the partial and side files on
// disk, then check the published file or what was kept, and often the headers the server recorded.
class ScriptedDownloadTest : public ::testing::Test {
 protected:
  std::string Dest() const { return dir_.Join("out/file.bin"); }
  // A partial counts as resumable only if url and expected match the later download call. The old
  // created_at lets a test see whether the original time was carried over.
  PartMeta Meta(const std::string& url, int64_t expected, std::string etag,
                std::string last_modified = "") const {
    return {.url = url,
            .expected_size = expected,
            .etag = std::move(etag),
            .last_modified = std::move(last_modified),
            .created_at = "2020-01-01T00:00:00Z"};
  }
  DownloadOutcome Download(const std::string& url, int64_t expected,
                           std::shared_ptr<Progress> progress = nullptr, int64_t rate = 0,
                           const Context& ctx = Context::Background()) {
    return DownloadToFile(ctx, nullptr, url, Dest(), expected, rate, std::move(progress));
  }
  // Call this before anything else touches the destination: the stamp in the result is compared
  // with a fresh stat of the file. The fatal checks leave only this helper, not the calling test.
  void ExpectPublished(const DownloadOutcome& out, const std::string& want) {
    ASSERT_FALSE(out.err) << out.err.message();
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->FilePath, Dest());
    EXPECT_EQ(out.result->Bytes, static_cast<int64_t>(want.size()));
    EXPECT_TRUE(testing::ReadFileOrEmpty(Dest()) == want) << "destination differs";
    EXPECT_EQ(ModeOf(Dest()), 0644u);
    EXPECT_FALSE(Exists(PartPath(Dest())));
    EXPECT_FALSE(Exists(PartMetaPath(Dest())));
    ASSERT_TRUE(out.progress);
    EXPECT_EQ(out.progress->Downloaded.load(), static_cast<int64_t>(want.size()));
    // The digest of what was written, and the file as the transfer left it.
    EXPECT_EQ(out.result->SHA256, Sha256Hex(want));
    auto state = StatFile(Dest());
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(out.result->Stamp, state->Stamp);
  }

  TempDir dir_;
  // Range headers in the tests spell out this size, as in "bytes 1000-4095/4096", so a new length
  // means changing those strings as well.
  const std::string content_ = TestContent(4096);
};

// A lying or failing server never leaves a wrong file at the destination: each case ends with
// its own error (text and identity), the destination keeps its previous content, and what was
// received stays as a partial file with its side file for a later attempt.
struct LieCase {
  const char* name;
  int64_t partial;   // leading bytes of the content already on disk (side file: strong ETag)
  int64_t expected;  // the job's expected size
  // Gets the request, so a case can answer the GET, the HEAD and the one-byte probe differently.
  std::function<ScriptedReply(const RecordedRequest&, const std::string& content)> answer;
  const char* error;
  // When false, the message must equal `error` exactly, including the numbers in a size mismatch.
  bool error_is_substring = false;
  int64_t partial_after = -1;  // size of the partial file afterwards; -1: not checked
};

// The sentinel behind each failure text.
std::optional<Error> SentinelOf(const std::string& text) {
  const std::pair<const char*, Error> sentinels[] = {
      {"http_invalid_content_range", kErrInvalidContentRange},
      {"http_resume_validator_changed", kErrResumeValidatorChanged},
      {"http_incomplete_partial_response", kErrIncompletePartialResponse},
      {"http_unexpected_partial_response", kErrUnexpectedPartialResponse},
      {"http_416_unverified_partial", kErrHTTP416UnverifiedPartial},
      {"http_zero_length_response", kErrZeroLengthResponse},
      {"http_size_mismatch", kErrSizeMismatch},
      {"http_404", kErrHTTP404},
  };
  for (const auto& [prefix, sentinel] : sentinels) {
    // A prefix match, because some texts carry details: "http_size_mismatch: received=0
    // expected=4096" still maps to kErrSizeMismatch.
    if (text.starts_with(prefix)) return sentinel;
  }
  // Texts without an entry, such as "http_500" or "unexpected EOF", are checked by their message
  // alone.
  return std::nullopt;
}

TEST_F(ScriptedDownloadTest, LyingServersNeverReachTheDestination) {
  const LieCase cases[] = {
      {"206 starting at another offset", 1000, 4096,
       [](auto&, auto& c) {
         // The partial holds bytes 0 to 999, so the resume asks for 1000 onwards. Appending a body
         // that starts at 999 would repeat one byte and shift the rest.
         return reply(206, {{"Content-Range", "bytes 999-4095/4096"}, {"ETag", kETag}},
                      c.substr(999));
       },
       "http_invalid_content_range", false, 1000},
      {"206 without Content-Range", 1000, 4096,
       [](auto&, auto& c) {
         // The body happens to be right, but without Content-Range nothing says where it belongs.
         return reply(206, {{"ETag", kETag}}, c.substr(1000));
       },
       "http_invalid_content_range", false, 1000},
      {"206 with an unknown total", 1000, 4096,
       [](auto&, auto& c) {
         // With "*" as the total, the client cannot tell whether byte 4095 is the last one.
         return reply(206, {{"Content-Range", "bytes 1000-4095/*"}, {"ETag", kETag}},
                      c.substr(1000));
       },
       "http_invalid_content_range", false, 1000},
      {"206 with a changed ETag", 1000, 4096,
       [](auto&, auto& c) {
         // The range fits, yet the tag says these bytes come from another version; appending them
         // would mix two files.
         return reply(206, {{"Content-Range", "bytes 1000-4095/4096"}, {"ETag", kOtherETag}},
                      c.substr(1000));
       },
       "http_resume_validator_changed", false, 1000},
      {"206 without a validator", 1000, 4096,
       [](auto&, auto& c) {
         // With no validator in the answer, nothing ties these bytes to the version the partial
         // came from.
         return reply(206, {{"Content-Range", "bytes 1000-4095/4096"}}, c.substr(1000));
       },
       "http_resume_validator_changed", false, 1000},
      {"206 body shorter than its range", 1000, 4096,
       [](auto&, auto& c) {
         // The range promises 3096 bytes and 500 arrive. The headers were in order, so those 500
         // are kept: 1000 + 500 = 1500.
         return reply(206, {{"Content-Range", "bytes 1000-4095/4096"}, {"ETag", kETag}},
                      c.substr(1000, 500));
       },
       "http_incomplete_partial_response", false, 1500},
      {"206 body longer than its range", 1000, 4096,
       [](auto&, auto& c) {
         // The 11 surplus bytes are not written: the file stops at 4096, where the range ends, but
         // the attempt still fails.
         return reply(206, {{"Content-Range", "bytes 1000-4095/4096"}, {"ETag", kETag}},
                      c.substr(1000) + "EXTRA BYTES");
       },
       "http_incomplete_partial_response", false, 4096},
      {"206 range ending before the resource", 1000, 4096,
       [](auto&, auto& c) {
         // The body matches its own range, but that range ends at 1999 and the resource at 4095.
         // The 1000 good bytes are kept, giving 2000.
         return reply(206,
                      {{"Content-Range", "bytes 1000-1999/4096"},
                       {"Content-Length", "1000"},
                       {"ETag", kETag}},
                      c.substr(1000, 1000));
       },
       "http_incomplete_partial_response", false, 2000},
      {"206 to a request without Range", 0, 4096,
       [](auto&, auto& c) {
         // Although the range covers the whole content, a 206 is refused when no Range was sent.
         return reply(206, {{"Content-Range", "bytes 0-4095/4096"}, {"ETag", kETag}}, c);
       },
       "http_unexpected_partial_response"},
      {"416 naming another size", 4096, 4096,
       [](auto&, auto&) {
         // A 416 can mean that the partial is complete, but a total of 5000 rules that out for
         // 4096 bytes.
         return reply(416, {{"Content-Range", "bytes */5000"}});
       },
       "http_416_unverified_partial", false, 4096},
      {"416 that HEAD and probe contradict", 4096, 4096,
       [](const RecordedRequest& req, auto&) {
         if (req.method == "HEAD") {
           // The length agrees with the partial but the tag does not, so equal size alone must not
           // count as proof.
           return reply(200, {{"Content-Length", "4096"}, {"ETag", kOtherETag}});
         }
         // A request for the first byte alone is the second way to learn the total and the
         // validator, as Content-Range carries the total.
         if (req.Header("Range") == "bytes=0-0") {
           return reply(206, {{"Content-Range", "bytes 0-0/4096"}, {"ETag", kOtherETag}}, "x");
         }
         return reply(416, {{"Content-Range", "bytes */4096"}});
       },
       "http_416_unverified_partial", false, 4096},
      {"416 whose probe names another total", 4096, 4096,
       [](const RecordedRequest& req, auto&) {
         // Refusing HEAD leaves the probe as the one source of proof. Its tag matches, but its
         // total of 5000 does not.
         if (req.method == "HEAD") return reply(405, {});
         if (req.Header("Range") == "bytes=0-0") {
           return reply(206, {{"Content-Range", "bytes 0-0/5000"}, {"ETag", kETag}}, "x");
         }
         return reply(416, {});
       },
       "http_416_unverified_partial", false, 4096},
      {"416 to a fresh download", 0, 4096,
       [](auto&, auto&) {
         // A fresh download has no partial that could be complete, so this 416 is a plain failure.
         return reply(416, {{"Content-Range", "bytes */0"}});
       },
       "http_416_unverified_partial"},
      {"200 announcing no bytes", 0, 4096,
       [](auto&, auto&) {
         // An announced length of zero gets its own error and not a size mismatch, even though
         // 4096 bytes are expected.
         return reply(200, {{"Content-Length", "0"}});
       },
       "http_zero_length_response"},
      {"204 while a size is expected", 0, 4096, [](auto&, auto&) { return reply(204, {}); },
       "http_size_mismatch: received=0 expected=4096"},
      {"200 sending more than expected without a length", 0, 4096,
       [](auto&, auto& c) { return reply(200, {}, c + "EXTRA"); },
       "http_size_mismatch: received=4101 expected=4096"},
      {"200 sending less than expected without a length", 0, 4096,
       [](auto&, auto& c) { return reply(200, {}, c.substr(0, 4000)); },
       "http_size_mismatch: received=4000 expected=4096"},
      {"200 sending less than its Content-Length", 0, 4096,
       [](auto&, auto& c) {
         ScriptedReply r = reply(200, {{"Content-Length", "4096"}, {"ETag", kETag}}, c);
         // The connection ends 3096 bytes short of the announced length; the 1000 bytes that
         // arrived stay for a resume.
         r.cut_after = 1000;
         return r;
       },
       "unexpected EOF", true, 1000},
      {"404", 1000, 4096, [](auto&, auto&) { return reply(404, {}, "not here"); }, "http_404",
       false, 1000},
      {"500", 0, 4096, [](auto&, auto&) { return reply(500, {}, "boom"); }, "http_500"},
      {"403", 0, 0, [](auto&, auto&) { return reply(403, {}); }, "http_403"},
  };
  // Each case gets its own directory and server, so neither a leftover partial nor a recorded
  // request reaches the next one. The local dest is used in place of the fixture's Dest().
  for (const LieCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string dest = dir.Join("file.bin");
    dir.WriteFile("file.bin", kOldDest);
    ScriptedHttpServer server([&](const RecordedRequest& req) { return c.answer(req, content_); });
    const std::string url = server.Url("/file.bin");
    // The side file names the same URL and expected size and a strong tag, so the partial is
    // accepted for a resume and the server's answer alone decides the case.
    if (c.partial > 0) {
      WritePartial(dest, content_.substr(0, static_cast<size_t>(c.partial)),
                   Meta(url, c.expected, kETag));
    }
    DownloadOutcome out =
        DownloadToFile(Context::Background(), nullptr, url, dest, c.expected, 0, nullptr);
    ASSERT_TRUE(out.err);
    if (c.error_is_substring) {
      EXPECT_THAT(out.err.message(), HasSubstr(c.error));
    } else {
      EXPECT_EQ(out.err.message(), c.error);
    }
    if (std::optional<Error> sentinel = SentinelOf(c.error)) {
      EXPECT_TRUE(Is(out.err, *sentinel)) << out.err.message();
    }
    EXPECT_FALSE(out.result);
    // The old content must survive whatever the server sent, because a failed transfer never gets
    // as far as replacing the destination.
    EXPECT_EQ(testing::ReadFileOrEmpty(dest), kOldDest);
    if (c.partial > 0) {
      EXPECT_TRUE(Exists(PartPath(dest)));
    }
    // A side file only ever stands beside a partial file.
    EXPECT_EQ(Exists(PartMetaPath(dest)), Exists(PartPath(dest)));
    if (c.partial_after >= 0) {
      std::string partial = testing::ReadFileOrEmpty(PartPath(dest));
      EXPECT_EQ(partial.size(), static_cast<size_t>(c.partial_after));
      // Checks the kept bytes against the start of the content, so a partial of the right size but
      // with wrong bytes still fails.
      EXPECT_TRUE(content_.compare(0, partial.size(), partial) == 0)
          << "the partial file holds bytes that are not the resource's";
    }
  }
}

// No partial exists and the expected size is unknown, so in the loop the bare status has to select
// the sentinel. The last part adds a body of 10 bytes against an expected 4096.
TEST_F(ScriptedDownloadTest, FailuresCarryTheirSentinels) {
  const std::pair<int, Error> cases[] = {{404, kErrHTTP404}, {416, kErrHTTP416UnverifiedPartial}};
  for (const auto& [status, sentinel] : cases) {
    ScriptedHttpServer server(
        [status = status](const RecordedRequest&) { return reply(status, {}); });
    DownloadOutcome out = Download(server.Url("/f"), 0);
    EXPECT_TRUE(Is(out.err, sentinel)) << out.err.message();
  }
  ScriptedHttpServer short_body(
      [this](const RecordedRequest&) { return reply(200, {}, content_.substr(0, 10)); });
  DownloadOutcome out = Download(short_body.Url("/f"), 4096);
  EXPECT_TRUE(Is(out.err, kErrSizeMismatch));
}

TEST_F(ScriptedDownloadTest, DroppedTransferResumesWithRangeAndIfRange) {
  int calls = 0;
  ScriptedHttpServer server([&](const RecordedRequest& req) {
    ScriptedReply r = StaticFileReply(req, content_, kETag, kLastModified);
    // Only the first answer is cut, so the second request can finish the file.
    if (++calls == 1) r.cut_after = 1500;
    return r;
  });
  const std::string url = server.Url("/file.bin");
  DownloadOutcome first = Download(url, 4096);
  ASSERT_TRUE(first.err);
  EXPECT_THAT(first.err.message(), HasSubstr("unexpected EOF"));
  ASSERT_TRUE(first.progress);
  EXPECT_EQ(first.progress->Downloaded.load(), 1500);
  EXPECT_EQ(testing::ReadFileOrEmpty(PartPath(Dest())), content_.substr(0, 1500));
  // The side file has to hold what the next attempt needs: the URL and size to recognise the job,
  // and the validators to ask for the rest.
  PartMeta meta = ReadSideFile(Dest());
  EXPECT_EQ(meta.url, url);
  EXPECT_EQ(meta.expected_size, 4096);
  EXPECT_EQ(meta.etag, kETag);
  EXPECT_EQ(meta.last_modified, kLastModified);
  EXPECT_FALSE(Exists(Dest()));

  auto progress = std::make_shared<Progress>();
  DownloadOutcome second = Download(url, 4096, progress);
  ExpectPublished(second, content_);
  EXPECT_EQ(second.progress, progress);
  // Expected is the size of the whole file, not the 2596 bytes that the second request still had
  // to fetch.
  EXPECT_EQ(progress->Expected.load(), 4096);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Range"), "");
  EXPECT_EQ(requests[1].Header("Range"), "bytes=1500-");
  // Both validators were stored; the strong ETag goes before the date.
  EXPECT_EQ(requests[1].Header("If-Range"), kETag);
}

TEST_F(ScriptedDownloadTest, WeakETagAloneCannotProveThePartial) {
  ScriptedHttpServer server(
      [&](const RecordedRequest& req) { return StaticFileReply(req, content_, "W/\"w\"", ""); });
  const std::string url = server.Url("/file.bin");
  // The partial is deliberately not a prefix of the content, so a resume by mistake would show up
  // as a wrong destination.
  WritePartial(Dest(), std::string(3000, 'z'), Meta(url, 4096, "W/\"w\""));
  DownloadOutcome out = Download(url, 4096);
  ExpectPublished(out, content_);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // A weak tag does not promise identical bytes and there is no date to use instead, so the
  // download starts over with a plain request.
  EXPECT_EQ(requests[0].Header("Range"), "");
  EXPECT_EQ(requests[0].Header("If-Range"), "");
}

TEST_F(ScriptedDownloadTest, WeakETagFallsBackToLastModified) {
  ScriptedHttpServer server([&](const RecordedRequest& req) {
    return StaticFileReply(req, content_, "W/\"w\"", kLastModified);
  });
  const std::string url = server.Url("/file.bin");
  // The same weak tag, now with a date beside it. The date is enough to resume, so the partial has
  // to be a true prefix this time.
  WritePartial(Dest(), content_.substr(0, 1000), Meta(url, 4096, "W/\"w\"", kLastModified));
  DownloadOutcome out = Download(url, 4096);
  ExpectPublished(out, content_);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Range"), "bytes=1000-");
  EXPECT_EQ(requests[0].Header("If-Range"), kLastModified);
}

TEST_F(ScriptedDownloadTest, IgnoredRangeRestartsAndStoresTheNewValidators) {
  const std::string fresh = TestContent(4096, 7);
  int calls = 0;
  ScriptedHttpServer server([&](const RecordedRequest&) {
    // The answer does not depend on the request, which is how this server ignores Range.
    ScriptedReply r = reply(
        200, {{"Content-Length", "4096"}, {"ETag", kOtherETag}, {"Last-Modified", "Tue"}}, fresh);
    // Cutting the first answer makes the state just after the restart visible on disk.
    if (++calls == 1) r.cut_after = 2000;
    return r;
  });
  const std::string url = server.Url("/file.bin");
  // The old partial is longer than the 2000 new bytes. If it were overwritten without being
  // truncated, 1000 old bytes would remain behind the new ones.
  WritePartial(Dest(), content_.substr(0, 3000), Meta(url, 4096, kETag, kLastModified));

  DownloadOutcome first = Download(url, 4096);
  ASSERT_TRUE(first.err);
  EXPECT_EQ(server.Requests()[0].Header("Range"), "bytes=3000-");
  // The old bytes are gone: the partial file now starts the new representation.
  EXPECT_EQ(testing::ReadFileOrEmpty(PartPath(Dest())), fresh.substr(0, 2000));
  PartMeta meta = ReadSideFile(Dest());
  EXPECT_EQ(meta.etag, kOtherETag);
  // Stored as received; "Tue" is not a full HTTP date.
  EXPECT_EQ(meta.last_modified, "Tue");
  // The restart replaces the validators but keeps the creation time of the earlier side file.
  EXPECT_EQ(meta.created_at, "2020-01-01T00:00:00Z");

  // The server keeps ignoring ranges: the next attempt restarts again and completes.
  DownloadOutcome second = Download(url, 4096);
  ExpectPublished(second, fresh);
  // The second attempt already sends the tag stored during the restart, not the one from the
  // original side file.
  EXPECT_EQ(server.Requests()[1].Header("If-Range"), kOtherETag);
}

TEST_F(ScriptedDownloadTest, UnusableSideFileDiscardsThePartial) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dest, const std::string& url)> prepare;
  };
  // These bytes are not part of any served content; the checks below expect them to be gone.
  const std::string stale(1000, 'z');
  // The first two cases carry a strong ETag, so the differing URL or size is the one reason to
  // reject them. In the size case 4095 is stored while the download expects 4096.
  const Case cases[] = {
      {"another URL",
       [&](auto& dest, auto& url) { WritePartial(dest, stale, Meta(url + "?x", 4096, kETag)); }},
      {"another expected size",
       [&](auto& dest, auto& url) { WritePartial(dest, stale, Meta(url, 4095, kETag)); }},
      {"unparsable side file",
       [&](auto& dest, auto&) {
         ASSERT_FALSE(WriteFileAtomic(PartPath(dest), stale));
         ASSERT_FALSE(WriteFileAtomic(PartMetaPath(dest), "{not json"));
       }},
      {"side file missing",
       [&](auto& dest, auto&) { ASSERT_FALSE(WriteFileAtomic(PartPath(dest), stale)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string dest = dir.Join("f");
    // Fails once the request arrives, so the files can be inspected before a new download.
    ScriptedHttpServer server([](const RecordedRequest&) { return reply(503, {}); });
    const std::string url = server.Url("/f");
    c.prepare(dest, url);
    DownloadOutcome out = DownloadToFile(Context::Background(), nullptr, url, dest, 4096, 0, {});
    EXPECT_EQ(out.err.message(), "http_503");
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].Header("Range"), "");
    // The partial is gone although the request failed: it is not held back for a later try.
    EXPECT_FALSE(Exists(PartPath(dest)));
    EXPECT_FALSE(Exists(PartMetaPath(dest)));
  }
}

TEST_F(ScriptedDownloadTest, SideFileRecordsTheAttempt) {
  int calls = 0;
  ScriptedHttpServer server([&](const RecordedRequest&) {
    // Resetting `calls` to 0 further down makes the server refuse again, which the last part of
    // the test relies on.
    if (++calls == 1) return reply(500, {});
    ScriptedReply r = reply(200, {{"Content-Length", "4096"}}, content_);
    r.cut_after = 10;
    return r;
  });
  const std::string url = server.Url("/f");
  // A refused attempt leaves nothing behind.
  DownloadOutcome refused = Download(url, 0);
  EXPECT_EQ(refused.err.message(), "http_500");
  EXPECT_FALSE(Exists(PartMetaPath(Dest())));
  EXPECT_FALSE(Exists(PartPath(Dest())));

  // Blanks around the URL and the path are trimmed: the files appear beside Dest() and the side
  // file holds the bare URL.
  DownloadOutcome fresh = DownloadToFile(Context::Background(), nullptr, "  " + url + "\n",
                                         " " + Dest() + " ", 0, 0, nullptr);
  EXPECT_THAT(fresh.err.message(), HasSubstr("unexpected EOF"));
  auto text = ReadFile(PartMetaPath(Dest()));
  ASSERT_TRUE(text.ok());
  // The answer had no validators and the expected size is 0, and the pattern allows no other keys,
  // so unset fields must be left out of the JSON.
  EXPECT_TRUE(
      RE2::FullMatch(*text, R"(\{"url":"[^"]+","created_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\})"))
      << *text;
  EXPECT_EQ(ReadSideFile(Dest()).url, url);

  // Resumable partial: created_at survives the new attempt.
  WritePartial(Dest(), content_.substr(0, 100), Meta(url, 4096, kETag));
  // The next answer is a 500 again, so the resume fails before a body byte arrives and the side
  // file can be examined.
  calls = 0;
  DownloadOutcome resumed = Download(url, 4096);
  EXPECT_EQ(resumed.err.message(), "http_500");
  EXPECT_EQ(ReadSideFile(Dest()).created_at, "2020-01-01T00:00:00Z");
  // A refused resume keeps its partial, in contrast to the refused fresh download above, which
  // leaves no files.
  EXPECT_EQ(server.Requests().back().Header("Range"), "bytes=100-");
}

// Error answers are decided by their status as soon as the headers end, whatever the body does.
TEST_F(ScriptedDownloadTest, ErrorAnswersFailByTheirStatusAtTheHeaders) {
  struct Case {
    const char* name;
    int status;
    ScriptedReply::Then then;
  };
  const Case cases[] = {
      {"404 whose body stalls", 404, ScriptedReply::Then::kStall},
      {"500 whose body breaks off", 500, ScriptedReply::Then::kClose},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server([&](const RecordedRequest&) {
      ScriptedReply r = reply(c.status, {{"Content-Length", "100"}}, std::string(100, 'e'));
      // The headers announce 100 bytes but none follow. A client that waited for the error body
      // would hang in the stalled case and report a broken body in the other.
      r.cut_after = 0;
      r.then = c.then;
      return r;
    });
    // Only a guard: the answer must come long before.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    DownloadOutcome out = Download(server.Url("/f"), 0, nullptr, 0, ctx);
    cancel();
    // The message comes from the status alone, with no trace of the stall or the early close.
    EXPECT_EQ(out.err.message(), fmt::format("http_{}", c.status));
  }
}

// A validator too long to send back cannot prove a partial file: it is not kept.
TEST_F(ScriptedDownloadTest, OversizedValidatorIsNotKeptForResume) {
  // 8192 characters plus two quotes make 8194 bytes.
  const std::string huge_etag = "\"" + std::string(8 * 1024, 'e') + "\"";
  int calls = 0;
  ScriptedHttpServer server([&](const RecordedRequest& req) {
    // The empty last argument leaves the answer without a date, so there is no other validator to
    // fall back on.
    ScriptedReply r = StaticFileReply(req, content_, huge_etag, "");
    if (++calls == 1) r.cut_after = 1000;
    return r;
  });
  const std::string url = server.Url("/f");
  DownloadOutcome first = Download(url, 4096);
  ASSERT_TRUE(first.err);
  // An empty tag in the side file means the next attempt cannot ask for a range; it fetches the
  // whole content again, as the missing Range header shows.
  EXPECT_EQ(ReadSideFile(Dest()).etag, "");
  ExpectPublished(Download(url, 4096), content_);
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[1].Header("Range"), "");
  EXPECT_EQ(server.Requests()[1].Header("If-Range"), "");
}

// A full partial makes the client ask for "bytes=4096-", which a 4096-byte resource cannot
// satisfy. The file may be published only after a second answer confirms both its size and its
// tag.
TEST_F(ScriptedDownloadTest, UnsatisfiableRangeProvedCompleteIsPublished) {
  struct Case {
    const char* name;
    // Headers of the 416 itself. Leaving out Content-Range is accepted as long as the follow-up
    // request supplies the size.
    testing::HeaderList head_416;
    // When false, HEAD gets a 405 and the client has to fall back to the one-byte probe.
    bool head_works;
  };
  const Case cases[] = {
      {"416 with the size, HEAD confirms", {{"Content-Range", "bytes */4096"}}, true},
      {"416 without Content-Range, HEAD confirms", {}, true},
      {"416 with the size, only the probe confirms", {{"Content-Range", "bytes */4096"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string dest = dir.Join("f");
    ScriptedHttpServer server([&](const RecordedRequest& req) {
      if (req.method == "HEAD") {
        return c.head_works ? reply(200, {{"Content-Length", "4096"}, {"ETag", kETag}})
                            : reply(405, {});
      }
      if (req.Header("Range") == "bytes=0-0") {
        // With If-Range, a changed resource would answer the probe with its whole body. The probe
        // goes without it, and the ETag in the answer is there to be compared.
        EXPECT_EQ(req.Header("If-Range"), "");
        return reply(206, {{"Content-Range", "bytes 0-0/4096"}, {"ETag", kETag}}, "x");
      }
      return reply(416, c.head_416);
    });
    const std::string url = server.Url("/f");
    WritePartial(dest, content_, Meta(url, 4096, kETag));
    DownloadOutcome out = DownloadToFile(Context::Background(), nullptr, url, dest, 4096, 0, {});
    ASSERT_FALSE(out.err) << out.err.message();
    EXPECT_EQ(out.result->Bytes, 4096);
    EXPECT_EQ(testing::ReadFileOrEmpty(dest), content_);
    EXPECT_EQ(ModeOf(dest), 0644u);
    EXPECT_FALSE(Exists(PartPath(dest)));
    EXPECT_FALSE(Exists(PartMetaPath(dest)));
    ASSERT_TRUE(out.progress);
    EXPECT_EQ(out.progress->Downloaded.load(), 4096);
    EXPECT_EQ(out.progress->Expected.load(), 4096);
    EXPECT_NE(out.progress->Start.load(), SysTime{});
    // The digest has to come from the bytes already on disk, since no content was sent in this
    // attempt.
    EXPECT_EQ(out.result->SHA256, Sha256Hex(content_));
    // The ranged GET and the HEAD make two requests; when HEAD is refused, the probe is the third.
    EXPECT_EQ(server.Requests().size(), c.head_works ? 2u : 3u);
  }
}

TEST_F(ScriptedDownloadTest, PartialChangedWhileProvingCompletion) {
  ScriptedHttpServer server([&](const RecordedRequest& req) {
    if (req.method == "HEAD") {
      // Someone truncates the local partial file while the server is being asked.
      EXPECT_EQ(::truncate(PartPath(Dest()).c_str(), 100), 0);
      return reply(200, {{"Content-Length", "4096"}, {"ETag", kETag}});
    }
    return reply(416, {{"Content-Range", "bytes */4096"}});
  });
  const std::string url = server.Url("/f");
  dir_.WriteFile("out/file.bin", kOldDest);
  WritePartial(Dest(), content_, Meta(url, 4096, kETag));
  DownloadOutcome out = Download(url, 4096);
  EXPECT_EQ(out.err.message(), "http_416_partial_changed");
  // This has its own sentinel, apart from the unverified partial: the server's proof was good, but
  // the local file no longer matched it.
  EXPECT_TRUE(Is(out.err, kErrHTTP416PartialChanged));
  EXPECT_EQ(testing::ReadFileOrEmpty(Dest()), kOldDest);
}

TEST_F(ScriptedDownloadTest, UnknownSizeAcceptsWhateverArrives) {
  // Neither a Content-Length nor an expected size exists, so there is nothing to compare and the
  // end of the body completes the file.
  ScriptedHttpServer server([&](const RecordedRequest&) { return reply(200, {}, content_); });
  ExpectPublished(Download(server.Url("/f"), 0), content_);
}

TEST_F(ScriptedDownloadTest, ServerLengthWinsOverTheJobEstimate) {
  ScriptedHttpServer server(
      [&](const RecordedRequest& req) { return StaticFileReply(req, content_, kETag, ""); });
  // The job's 9999 is only an estimate: the announced length of 4096 replaces it and no mismatch
  // is reported. Without an announced length the expected size does decide, as the size-mismatch
  // cases above show.
  DownloadOutcome out = Download(server.Url("/f"), 9999);
  ExpectPublished(out, content_);
  EXPECT_EQ(out.progress->Expected.load(), 4096);
}

TEST_F(ScriptedDownloadTest, BytesPastTheContentLengthAreNotKept) {
  ScriptedHttpServer server([&](const RecordedRequest&) {
    // 4102 bytes are sent but 4096 announced. Reading stops at the announced length and the
    // download succeeds, whereas a 206 longer than its range is an error.
    return reply(200, {{"Content-Length", "4096"}}, content_ + "EXCESS");
  });
  ExpectPublished(Download(server.Url("/f"), 4096), content_);
}

TEST_F(ScriptedDownloadTest, PublishErrorKeepsThePartial) {
  ScriptedHttpServer server(
      [&](const RecordedRequest& req) { return StaticFileReply(req, content_, kETag, ""); });
  // A non-empty directory where the file should go cannot be replaced by a rename.
  dir_.WriteFile("out/file.bin/inside", "x");
  DownloadOutcome out = Download(server.Url("/f"), 4096);
  ASSERT_TRUE(out.err);
  EXPECT_THAT(out.err.message(), HasSubstr("rename"));
  // The transfer itself was complete, so all 4096 bytes and the validator stay, and a later
  // attempt can prove the partial complete without fetching it again.
  EXPECT_EQ(testing::ReadFileOrEmpty(PartPath(Dest())), content_);
  EXPECT_EQ(ReadSideFile(Dest()).etag, kETag);
  ASSERT_TRUE(out.progress);
  EXPECT_EQ(out.progress->Downloaded.load(), 4096);
}

TEST_F(ScriptedDownloadTest, CallerProgressKeepsItsStartAndCountsResumedBytes) {
  ScriptedHttpServer server(
      [&](const RecordedRequest& req) { return StaticFileReply(req, content_, kETag, ""); });
  const std::string url = server.Url("/f");
  WritePartial(Dest(), content_.substr(0, 1234), Meta(url, 0, kETag));
  auto progress = std::make_shared<Progress>();
  // Any value other than the zero time will do: it has to come through unchanged, while a Start
  // left at zero is filled in by the download.
  const SysTime start = SysTime{} + std::chrono::hours(1000);
  progress->Start = start;
  // A misleading count that must be replaced, not added to: the final value is 1234 resumed plus
  // 2862 received bytes, 4096 in total.
  progress->Downloaded = 99;
  DownloadOutcome out = Download(url, 0, progress);
  ExpectPublished(out, content_);
  EXPECT_EQ(progress->Start.load(), start);
  EXPECT_EQ(progress->Expected.load(), 4096);
  EXPECT_EQ(server.Requests()[0].Header("Range"), "bytes=1234-");
}

TEST_F(ScriptedDownloadTest, RateLimitedDownloadIsComplete) {
  const std::string big = TestContent(256 * 1024, 3);
  ScriptedHttpServer server(
      [&](const RecordedRequest& req) { return StaticFileReply(req, big, kETag, ""); });
  // The first second of budget covers the whole body, so this takes no real time.
  ExpectPublished(Download(server.Url("/f"), 0, nullptr, 512 * 1024), big);
}

// Cancelling the context ends the transfer at once and keeps what arrived for a resume.
TEST_F(ScriptedDownloadTest, CancellationKeepsThePartialForAResume) {
  struct Case {
    const char* name;
    bool endless;  // bytes keep flowing; otherwise the server stalls after 3000 bytes
    int64_t rate;
    int64_t cancel_after;  // bytes in the partial file before the context is cancelled
  };
  // At 1000 bytes a second the first 1000 come at once and the next have to wait, so cancelling at
  // 1000 lands in that wait. In the stalled case all 3000 bytes the server sends have arrived
  // before the cancel.
  const Case cases[] = {
      {"while bytes flow", true, 0, 1024 * 1024},
      {"while the server stalls", false, 0, 3000},
      {"while the rate limit waits", false, 1000, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string dest = dir.Join("f");
    ScriptedHttpServer server([&](const RecordedRequest& req) {
      // Only the resume sends a Range, so it gets a regular answer while the first request gets
      // the endless or stalled one.
      if (!req.Header("Range").empty()) return StaticFileReply(req, content_, kETag, "");
      ScriptedReply r = reply(200, {{"ETag", kETag}}, content_);
      r.endless = c.endless;
      if (!c.endless) {
        r.cut_after = 3000;
        r.then = ScriptedReply::Then::kStall;
      }
      return r;
    });
    const std::string url = server.Url("/f");
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto progress = std::make_shared<Progress>();
    std::jthread canceller = CancelWhenDownloaded(progress, c.cancel_after, cancel);
    DownloadOutcome out = DownloadToFile(ctx, nullptr, url, dest, 0, c.rate, progress);
    canceller.join();
    ASSERT_TRUE(out.err);
    // The bare context error, without the "Get ..." prefix that a cancel before the answer
    // carries.
    EXPECT_EQ(out.err.message(), "context canceled");
    EXPECT_TRUE(Is(out.err, kErrCanceled));
    ASSERT_EQ(out.progress, progress);
    std::string partial = testing::ReadFileOrEmpty(PartPath(dest));
    // At least, not exactly: more bytes can arrive between the poll that sees the mark and the
    // cancel taking effect.
    EXPECT_GE(partial.size(), static_cast<size_t>(c.cancel_after));
    EXPECT_EQ(progress->Downloaded.load(), static_cast<int64_t>(partial.size()));
    EXPECT_FALSE(Exists(dest));
    EXPECT_EQ(ReadSideFile(dest).etag, kETag);
    // An endless body runs on past content_, so its partial is not a prefix that a resume could
    // complete.
    if (c.endless) continue;
    // The server's body was the content itself, so a resume completes it.
    EXPECT_EQ(partial, content_.substr(0, partial.size()));
    DownloadOutcome resumed =
        DownloadToFile(Context::Background(), nullptr, url, dest, 0, 0, nullptr);
    ASSERT_FALSE(resumed.err) << resumed.err.message();
    EXPECT_EQ(testing::ReadFileOrEmpty(dest), content_);
    EXPECT_EQ(server.Requests().back().Header("Range"), fmt::format("bytes={}-", partial.size()));
  }
}

TEST_F(ScriptedDownloadTest, CancelledBeforeTheAnswer) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, so no server is needed and the address is never meant to answer.
  cancel();
  DownloadOutcome out = DownloadToFile(ctx, nullptr, "http://127.0.0.1:1/f", Dest(), 0, 0, {});
  EXPECT_TRUE(Is(out.err, kErrCanceled));
  // No response had arrived yet, so the error names the method and the URL in front of the cause.
  EXPECT_EQ(out.err.message(), "Get \"http://127.0.0.1:1/f\": context canceled");
}

TEST_F(ScriptedDownloadTest, BlankArgumentsAndDirectoryErrors) {
  // Blanks are trimmed before the check, so a URL of a space and a tab counts as empty.
  DownloadOutcome no_url = Download(" \t", 0);
  EXPECT_EQ(no_url.err.message(), "empty_url");
  EXPECT_TRUE(Is(no_url.err, kErrEmptyURL));
  DownloadOutcome no_dest =
      DownloadToFile(Context::Background(), nullptr, "http://127.0.0.1:1/f", "  ", 0, 0, {});
  EXPECT_EQ(no_dest.err.message(), "empty_dest_path");

  dir_.WriteFile("plain", "x");
  // A regular file stands where a directory is needed. The directory error shows that the folder
  // is prepared before the request; otherwise a connection error would be reported.
  DownloadOutcome blocked = DownloadToFile(Context::Background(), nullptr, "http://127.0.0.1:1/f",
                                           dir_.Join("plain/sub/f"), 0, 0, {});
  EXPECT_THAT(blocked.err.message(), HasSubstr("not a directory"));
}

TEST_F(ScriptedDownloadTest, TransportErrorsAreReturnedAsTheyAre) {
  int port;
  {
    // Started just to obtain a port. The server is gone at the end of the block, so connecting to
    // that port is refused.
    ScriptedHttpServer gone([](const RecordedRequest&) { return reply(200, {}); });
    port = gone.Port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/f";
  DownloadOutcome out = Download(url, 0);
  // The whole text is compared, so the download may not wrap the transport error in wording of its
  // own.
  EXPECT_EQ(out.err.message(),
            "Get \"" + url + "\": dial tcp 127.0.0.1: connect: connection refused");
}

TEST_F(ScriptedDownloadTest, ClientTimeLimitCoversTheBody) {
  ScriptedHttpServer server([&](const RecordedRequest&) {
    ScriptedReply r = reply(200, {{"Content-Length", "4096"}}, content_);
    r.cut_after = 100;
    r.then = ScriptedReply::Then::kStall;
    return r;
  });
  // The headers and 100 bytes arrive quickly and then the server goes silent. The 200 ms limit
  // must therefore still be running while the body is read, or the download would hang.
  HTTPClient client{.timeout = std::chrono::milliseconds(200)};
  DownloadOutcome out =
      DownloadToFile(Context::Background(), &client, server.Url("/f"), Dest(), 0, 0, nullptr);
  ASSERT_TRUE(out.err);
  EXPECT_THAT(out.err.message(), HasSubstr("Client.Timeout exceeded"));
  // A timeout keeps what arrived, just as a dropped connection or a cancel does.
  EXPECT_EQ(testing::ReadFileOrEmpty(PartPath(Dest())), content_.substr(0, 100));
}

}  // namespace
}  // namespace pellomira::transfer
