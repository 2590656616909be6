/*
 * Pins the JSON form of the records exchanged with the job server, byte for byte, along with the
 * rules for reading them. A table of golden texts is checked in both directions, and further tests
 * cover decoding errors, the difference between an absent and an empty value, and times. The
 * canonical form of a download instruction gets its own tests, since equal instructions must give
 * equal bytes however the server laid them out. The last two tests cover small rules without JSON
 * input: which archive settings are valid and how architecture names are unified. The tests share
 * no state and need no server.
 */
#include "api/types.h"

#include <gtest/gtest.h>

#include <functional>

#include "api/protocol.h"

namespace pellomira::api {
namespace {

// For fixed, valid texts only, because the parse result is dereferenced without a check. Fractions
// are kept down to the nanosecond: the golden texts expect ".000000001Z" and ".25Z" back, without
// padding zeros.
SysTime At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

// One golden case: the encoding of a value, and what decoding the golden text and encoding it
// again gives (which must be the golden text itself).
struct Golden {
  // Printed with each failure, as the loop over the table has no other way to say which entry went
  // wrong.
  std::string name;
  // Filled in when the case is built, so the loop needs no knowledge of the record type.
  std::string encoded;
  std::string golden;
  // Hides the record type behind a plain function from JSON to text, which lets cases of different
  // records sit in one vector.
  std::function<std::string(const Json&)> reencode;
};

// Works for a record type T that has a ToJSON method and a static FromJSON returning a result. T
// is deduced from the value, so a table entry names its type just once.
template <typename T>
Golden Case(std::string name, const T& value, std::string golden) {
  // The value is encoded right away and is not kept. The lambda captures nothing; it knows only T,
  // so the second encoding depends on the parsed golden text alone and cannot borrow anything from
  // the original value.
  return {std::move(name), WriteJson(value.ToJSON()), std::move(golden), [](const Json& j) {
            auto r = T::FromJSON(j);
            // A decoding failure is returned as text. It cannot equal a golden JSON text, so it
            // shows up in the normal comparison together with its reason.
            return r.ok() ? WriteJson(r->ToJSON()) : "decode error: " + r.error().message();
          }};
}

TEST(WireRecordsTest, GoldenEncodingAndRoundTrip) {
  // Supplies the instance id, the protocol versions and the capability list. The golden text of
  // the full start request spells them out, so adding a capability means changing that text as
  // well.
  ClientProtocolInfo protocol = NewClientProtocolInfo("inst-1");
  DownloadInstruction http_instruction{.DownloadMethod = "http",
                                       .Mode = "direct",
                                       .Quality = {.Selected = "1080p"},
                                       .VideoURL = "https://files.example/a.mkv?x=1&y=<2>",
                                       .ExpectedSize = 5000000000,
                                       .Output = InstructionOutput{.FilenameVideo = "a.mkv"}};
  // Package holds any JSON value. The number 123.0 must be written as 123, without a fraction.
  // Fields left unset here, such as the video URL and the output, must not appear in the text at
  // all.
  DownloadInstruction xdcc_instruction{.SourceID = "src-7",
                                       .Mode = "xdcc",
                                       .IRC = IRCXDCCInfo{.Host = "irc.example",
                                                          .Port = 6697,
                                                          .TLS = true,
                                                          .TLSVerification = "strict",
                                                          .Channel = "#chan",
                                                          .Bot = "Bot|1",
                                                          .Package = Json(123.0),
                                                          .Filename = "Show.S01E01.mkv",
                                                          .PrerequisiteChannels = {"#a", "#b"}},
                                       .DedupeKey = "k1"};

  // Keys of a record come in a fixed order, while free-form objects such as Meta and Data are
  // sorted by key. Some fields are written even when empty, others are dropped: an empty start
  // request keeps its four texts but has no "variant". An absent time also depends on the record:
  // the start response writes the year 0001, the error body omits the key. Optional values are
  // dropped only when absent, so a present 0 or "" is written. Long golden texts are adjacent raw
  // strings that join without a separator.
  std::vector<Golden> cases = {
      Case("start request, minimal", RegisterStartRequest{},
           R"({"client_name":"","platform":"","arch":"","version":""})"),
      Case(
          "start request, full",
          RegisterStartRequest{.ClientName = "pc",
                               .Platform = "windows",
                               .Arch = "386",
                               .Version = "1.2.3",
                               .Variant = "gui",
                               .BuildCommit = "abc",
                               .BuildDate = "2026-01-01",
                               .Protocol = protocol},
          R"({"client_name":"pc","platform":"windows","arch":"386","version":"1.2.3",)"
          R"("variant":"gui","build_commit":"abc","build_date":"2026-01-01","instance_id":"inst-1",)"
          R"("protocol_versions":[1,2,3],"capabilities":["http_download","xdcc_pack",)"
          R"("irc_command","irc_tls_policy","job_pause","archive_extract"]})"),
      Case("start response, zero time", RegisterStartResponse{},
           R"({"pairing_id":"","pairing_code":"","expires_at":"0001-01-01T00:00:00Z",)"
           R"("poll_after_seconds":0})"),
      Case("start response, nanoseconds",
           RegisterStartResponse{.PairingID = "p1",
                                 .PairingCode = "ABCD-1234",
                                 .ExpiresAt = At("2026-03-07T17:04:05.000000001Z"),
                                 .PollAfterSeconds = 3},
           R"({"pairing_id":"p1","pairing_code":"ABCD-1234",)"
           R"("expires_at":"2026-03-07T17:04:05.000000001Z","poll_after_seconds":3})"),
      Case("poll request", RegisterPollRequest{.PairingID = "p1"}, R"({"pairing_id":"p1"})"),
      Case("poll response, pending", RegisterPollResponse{.Status = "PENDING"},
           R"({"status":"PENDING","poll_after_seconds":0})"),
      Case("poll response, approved",
           RegisterPollResponse{.Status = "APPROVED", .ClientID = "c1", .ClientToken = "t1"},
           R"({"status":"APPROVED","poll_after_seconds":0,"client_id":"c1","client_token":"t1"})"),
      Case("runtime config", RuntimeConfigResponse{.PollIntervalSec = 30},
           R"({"poll_interval_sec":30,"max_parallel_downloads":0,"bandwidth_limit_kib_per_sec":0,)"
           R"("heartbeat_interval_sec":0,"heartbeat_extend_sec":0,"dedupe_claim_ttl_sec":0})"),
      Case(
          "runtime config, named",
          RuntimeConfigResponse{.ClientName = "box", .HeartbeatExtendSec = 600},
          R"({"client_name":"box","poll_interval_sec":0,"max_parallel_downloads":0,)"
          R"("bandwidth_limit_kib_per_sec":0,"heartbeat_interval_sec":0,"heartbeat_extend_sec":600,)"
          R"("dedupe_claim_ttl_sec":0})"),
      Case("lease request, minimal", LeaseRequest{.ClientID = "c1"}, R"({"client_id":"c1"})"),
      Case("lease request, embedded",
           LeaseRequest{.ClientID = "c1",
                        .Metadata = {.Version = "1.0", .Platform = "linux", .BuildDate = "d"},
                        .Protocol = {.InstanceID = "i", .ProtocolVersions = {1, 2, 3}}},
           R"({"client_id":"c1","version":"1.0","platform":"linux","build_date":"d",)"
           R"("instance_id":"i","protocol_versions":[1,2,3]})"),
      Case("lease response, no job", LeaseResponse{.RetryAfterSeconds = 15},
           R"({"job":null,"retry_after_seconds":15})"),
      Case(
          "lease response, job",
          LeaseResponse{
              .Job =
                  LeasedJob{.JobID = "j1",
                            .Type = "download",
                            .Payload = {.SchemaVersion = 2,
                                        .Download = DownloadPayload{.Instruction = http_instruction,
                                                                    .DownloadPath = "Shows/"}},
                            .Lease = {.AttemptID = "a1", .ExpiresAt = At("2026-03-07T17:14:05Z")}}},
          R"({"job":{"job_id":"j1","type":"download","payload":{"schema_version":2,"download":)"
          R"({"instruction":{"download_method":"http","mode":"direct","quality":{"selected":"1080p"},)"
          R"("video_url":"https://files.example/a.mkv?x=1\u0026y=\u003c2\u003e",)"
          R"("expected_size":5000000000,"output":{"filename_video":"a.mkv"}},)"
          R"("download_path":"Shows/","filename_template":null}},)"
          R"("lease":{"attempt_id":"a1","expires_at":"2026-03-07T17:14:05Z"}},)"
          R"("retry_after_seconds":0})"),
      Case("payload, empty", JobPayload{}, "{}"),
      Case(
          "payload, every part",
          JobPayload{
              .SchemaVersion = 3,
              .IRCSourceSelection = IRCSourceSelection{.Mode = "auto", .TriedSourceIDs = {"s1"}},
              .ArchiveProcessing = ArchiveProcessing{.Layout = "separate"},
              .Query = QueryInfo{.Name = "Show", .QueryID = "q1"},
              .Dedupe = DedupeInfo{.DedupeKey = "k"},
              .EffectiveSearch =
                  EffectiveSearch{
                      .Counter = CounterInfo{.Value = "07", .Numeric = 7, .Pad = 2, .Step = 1}},
              .Candidates = {{.Title = "T", .CandidateID = "c"}}},
          R"({"schema_version":3,"irc_source_selection":{"mode":"auto","tried_source_ids":["s1"]},)"
          R"("archive_processing":{"enabled":false,"layout":"separate","delete_original":false,)"
          R"("nested_depth":0},"query":{"name":"Show","query_id":"q1"},"dedupe":{"dedupe_key":"k"},)"
          R"("effective_search":{"counter":{"value":"07","numeric":7,"pad":2,"step":1}},)"
          R"("candidates":[{"title":"T","candidate_id":"c"}]})"),
      Case("effective search without counter", EffectiveSearch{}, "{}"),
      Case("instruction, minimal", DownloadInstruction{}, R"({"mode":"","quality":{}})"),
      Case("instruction, xdcc", xdcc_instruction,
           R"({"source_id":"src-7","mode":"xdcc","quality":{},"irc":{"host":"irc.example",)"
           R"("port":6697,"tls":true,"tls_verification":"strict","channel":"#chan","bot":"Bot|1",)"
           R"("package":123,"filename":"Show.S01E01.mkv","prerequisite_channels":["#a","#b"]},)"
           R"("dedupe_key":"k1"})"),
      Case("irc info, empty", IRCXDCCInfo{}, "{}"),
      Case("irc info, present empty package", IRCXDCCInfo{.Package = Json("")},
           R"({"package":""})"),
      Case("irc info, present zero package", IRCXDCCInfo{.Package = Json(0.0)}, R"({"package":0})"),
      Case("output, empty", InstructionOutput{}, R"({"filename_video":""})"),
      Case("output, full",
           InstructionOutput{.Dir = "d", .FilenameVideo = "v", .FilenameSubtitle = "s"},
           R"({"dir":"d","filename_video":"v","filename_subtitle":"s"})"),
      Case("quality, requested only", QualityInfo{.Requested = "720p"}, R"({"requested":"720p"})"),
      Case(
          "download payload, nulls", DownloadPayload{},
          R"({"instruction":{"mode":"","quality":{}},"download_path":null,"filename_template":null})"),
      Case("download payload, empty texts",
           DownloadPayload{.DownloadPath = "", .FilenameTemplate = ""},
           R"({"instruction":{"mode":"","quality":{}},"download_path":"","filename_template":""})"),
      Case("dedupe claim request, minimal", DedupeClaimRequest{},
           R"({"client_id":"","job_id":"","attempt_id":"","dedupe_key":"","ttl_seconds":0,)"
           R"("quality":{}})"),
      Case("dedupe claim request, meta keys sorted",
           DedupeClaimRequest{.ClientID = "c",
                              .JobID = "j",
                              .AttemptID = "a",
                              .DedupeKey = "k",
                              .TTLSeconds = 1800,
                              .Quality = {.Selected = "hd"},
                              .Meta = Json{{"zeta", 1}, {"alpha", Json{{"y", true}, {"x", "<"}}}}},
           R"({"client_id":"c","job_id":"j","attempt_id":"a","dedupe_key":"k","ttl_seconds":1800,)"
           R"("quality":{"selected":"hd"},"meta":{"alpha":{"x":"\u003c","y":true},"zeta":1}})"),
      Case("dedupe claim response, minimal", DedupeClaimResponse{},
           R"({"status":"","lease_expires_at":"0001-01-01T00:00:00Z"})"),
      Case("dedupe claim response, duplicate",
           DedupeClaimResponse{.Status = "DUPLICATE",
                               .ClaimID = "cl",
                               .LeaseExpiresAt = At("2026-03-07T17:04:05.25Z"),
                               .ResultJobID = "j0",
                               .Result = CompleteResult{.Status = "SUCCESS"}},
           R"({"status":"DUPLICATE","claim_id":"cl","lease_expires_at":"2026-03-07T17:04:05.25Z",)"
           R"("result_job_id":"j0","result":{"status":"SUCCESS"}})"),
      Case("heartbeat request, minimal", HeartbeatRequest{.ClientID = "c", .AttemptID = "a"},
           R"({"client_id":"c","attempt_id":"a","extend_seconds":0})"),
      Case("heartbeat request, present zeros",
           HeartbeatRequest{
               .ClientID = "c",
               .AttemptID = "a",
               .ExtendSeconds = 600,
               .Progress =
                   ProgressInfo{.Phase = "downloading", .Pct = 0, .BytesDone = 0, .SpeedBps = 512},
               .DedupeKey = "k"},
           R"({"client_id":"c","attempt_id":"a","extend_seconds":600,"progress":)"
           R"({"phase":"downloading","pct":0,"bytes_done":0,"speed_bps":512},"dedupe_key":"k"})"),
      Case("heartbeat response",
           HeartbeatResponse{.OK = true, .LeaseExpiresAt = At("2026-03-07T17:04:05Z")},
           R"({"ok":true,"lease_expires_at":"2026-03-07T17:04:05Z"})"),
      Case("complete request, minimal", CompleteRequest{.Result = {.Status = "SUCCESS"}},
           R"({"client_id":"","attempt_id":"","result":{"status":"SUCCESS"}})"),
      Case("complete request, data sorted",
           CompleteRequest{.ClientID = "c",
                           .AttemptID = "a",
                           .Result = {.Status = "PERMANENT_ERROR",
                                      .Error = "http_404",
                                      .Data = Json{{"size", 12}, {"reason", "x & y"}, {"f", 1.5}}}},
           R"({"client_id":"c","attempt_id":"a","result":{"status":"PERMANENT_ERROR",)"
           R"("error":"http_404","data":{"f":1.5,"reason":"x \u0026 y","size":12}}})"),
      Case("error body, no time", APIErrorResponse{.Message = "m", .Error = "e"},
           R"({"message":"m","error":"e"})"),
      Case("error body, time",
           APIErrorResponse{.Message = "canceled",
                            .Error = "JOB_CANCELED",
                            .CanceledAt = At("2026-03-07T17:04:05Z")},
           R"({"message":"canceled","error":"JOB_CANCELED","canceled_at":"2026-03-07T17:04:05Z"})"),
  };
  // Mismatches are reported with EXPECT so that one run shows every differing record. Only a
  // golden text that is not valid JSON ends the test, since there is nothing to decode then.
  for (const auto& c : cases) {
    EXPECT_EQ(c.encoded, c.golden) << c.name;
    auto parsed = ParseJson(c.golden);
    ASSERT_TRUE(parsed.ok()) << c.name;
    // Catches what the first comparison cannot: a field that is written but not read back, or read
    // from the wrong key, is missing or changed in the second encoding.
    EXPECT_EQ(c.reencode(*parsed), c.golden) << c.name << " (round trip)";
  }
}

// Unknown, missing and null keys are accepted, but a value of the wrong kind is refused with an
// exact message. All cases go through LeaseResponse, which also reaches the records nested in it.
TEST(WireRecordsTest, ReadingIsLenientAboutKeysAndStrictAboutKinds) {
  // The message names the innermost record that holds the field: a bad job_id is reported as
  // LeasedJob.job_id, not under LeaseResponse. The overflow case uses 2147483648, one more than
  // the largest 32-bit signed integer, and gets the same message as the fraction 1.5.
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // empty: decodes
  } cases[] = {
      {"unknown keys ignored", R"({"job":null,"retry_after_seconds":5,"extra":{"a":[1]}})", ""},
      {"nulls give zero values", R"({"job":null,"retry_after_seconds":null})", ""},
      {"missing keys give zero values", "{}", ""},
      {"null document", "null", ""},
      {"text for an integer", R"({"retry_after_seconds":"5"})",
       "json: cannot unmarshal string into field LeaseResponse.retry_after_seconds of type int32"},
      {"fraction for an integer", R"({"retry_after_seconds":1.5})",
       "json: cannot unmarshal number into field LeaseResponse.retry_after_seconds of type int32"},
      {"32-bit overflow", R"({"retry_after_seconds":2147483648})",
       "json: cannot unmarshal number into field LeaseResponse.retry_after_seconds of type int32"},
      {"nested kind error", R"({"job":{"job_id":7}})",
       "json: cannot unmarshal number into field LeasedJob.job_id of type string"},
      {"array document", "[1]", "json: cannot unmarshal array into value of type LeaseResponse"},
      {"bad time", R"({"job":{"lease":{"expires_at":"tomorrow"}}})",
       "parsing time \"tomorrow\": not an RFC 3339 time"},
  };
  for (const auto& c : cases) {
    // Every body is well-formed JSON, so the errors compared below come from reading the record
    // and not from the parser.
    auto j = ParseJson(c.body);
    ASSERT_TRUE(j.ok()) << c.name;
    auto r = LeaseResponse::FromJSON(*j);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    } else {
      // Fatal, because the next line asks for the error, which exists only after a failure.
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }

  // DecodeBody takes the raw text of a body. One that holds nothing but blanks has its own
  // message, "EOF", while for a text cut off in the middle only the failure itself is fixed.
  auto empty = DecodeBody("  \n");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "EOF");
  EXPECT_FALSE(DecodeBody("{\"job\":").ok());
}

// The golden round trips compare texts only. Here the decoded members are examined directly, where
// an absent value and an empty one must stay distinct.
TEST(WireRecordsTest, DecodedValuesCarryPresenceAndTimes) {
  // Puts the two cases side by side: the empty path must decode to a present "", the null template
  // to no value. The unknown key must not disturb either.
  auto j = ParseJson(R"({"instruction":{"mode":"m"},"download_path":"","filename_template":null,)"
                     R"("ignored":1})");
  ASSERT_TRUE(j.ok());
  auto p = DownloadPayload::FromJSON(*j);
  ASSERT_TRUE(p.ok()) << p.error().message();
  // Must be fatal, since the next line dereferences the optional.
  ASSERT_TRUE(p->DownloadPath.has_value());
  EXPECT_EQ(*p->DownloadPath, "");
  EXPECT_FALSE(p->FilenameTemplate.has_value());

  // Covers three states in one record: bytes_done is a present 0, speed_bps is null, and the total
  // is missing altogether. The last two must both decode to no value.
  auto h = ParseJson(R"({"phase":"x","pct":5,"bytes_done":0,"speed_bps":null})");
  auto progress = ProgressInfo::FromJSON(*h);
  ASSERT_TRUE(progress.ok());
  // Comparing with an optional tells a present 0 from a missing value, and a missing one fails the
  // check without being dereferenced.
  EXPECT_EQ(progress->BytesDone, std::optional<int64_t>(0));
  EXPECT_FALSE(progress->BytesTotal.has_value());
  EXPECT_FALSE(progress->SpeedBps.has_value());

  // Offsets are folded into UTC; the zero time reads back as absent.
  auto t = ParseJson(R"({"ok":true,"lease_expires_at":"2026-03-07T18:04:05.5+01:00"})");
  // Worked through: 18:04:05.5 at +01:00 is one hour ahead of UTC, so it must be written back as
  // 17:04:05.5Z. The half second stays, and the original offset is not kept.
  auto hb = HeartbeatResponse::FromJSON(*t);
  ASSERT_TRUE(hb.ok());
  EXPECT_EQ(WriteJson(hb->ToJSON()), R"({"ok":true,"lease_expires_at":"2026-03-07T17:04:05.5Z"})");
  auto z = ParseJson(R"({"pairing_id":"p","expires_at":"0001-01-01T00:00:00Z"})");
  // The year 0001 stands for "no time" in both directions. An absent expiry is written as that
  // text in the golden table, and here the text turns back into an absent value, which is what
  // makes that round trip work.
  auto start = RegisterStartResponse::FromJSON(*z);
  ASSERT_TRUE(start.ok());
  EXPECT_FALSE(start->ExpiresAt.has_value());
}

TEST(CanonicalInstructionTest, PackageReencodedFromItsDecodedValue) {
  struct Case {
    // Raw JSON and not a plain text, so a string package carries its own quotes.
    std::string package;  // as the server sent it
    // Numbers pass through a double. 1e3 becomes 1000, while 1e21 keeps an exponent and is written
    // as 1e+21. 12345678901234567890 has more digits than a double can hold: the shortest text
    // that identifies the stored value has 17 of them, and zeros fill the rest, giving
    // 12345678901234567000.
    std::string canonical_package;
  } cases[] = {
      {"123", "123"},
      {"123.0", "123"},
      {"1.5", "1.5"},
      {"-7", "-7"},
      {"1e3", "1000"},
      {"1e21", "1e+21"},
      {"12345678901234567890", "12345678901234567000"},
      {R"("#12")", R"("#12")"},
      {R"("<&>")", R"("\u003c\u0026\u003e")"},
      {"true", "true"},
      {R"({"b":1,"a":[2]})", R"({"a":[2],"b":1})"},
  };
  for (const auto& c : cases) {
    // The package is spliced in as text. Building the body from a Json value would lose spellings
    // such as 123.0 or 1e3 before the decoder saw them.
    std::string body = R"({"mode":"xdcc","irc":{"bot":"b","package":)" + c.package + "}}";
    auto j = ParseJson(body);
    ASSERT_TRUE(j.ok()) << body;
    auto d = DownloadInstruction::FromJSON(*j);
    ASSERT_TRUE(d.ok()) << body;
    // The expected text has "quality":{} although the body does not mention it, because that key
    // is written even when empty. Host, port and the other unset parts of "irc" are left out.
    EXPECT_EQ(d->Canonical(), R"({"mode":"xdcc","quality":{},"irc":{"bot":"b","package":)" +
                                  c.canonical_package + "}}")
        << body;
  }
}

// Both inputs are compared with one literal instead of with each other, so a change that altered
// the two in the same way would still be noticed.
TEST(CanonicalInstructionTest, SameInstructionSameBytesWhateverTheInputLayout) {
  // Key order, blanks, unknown keys, explicit empties and nulls do not change the canonical form.
  const char* a =
      R"({"output":{"filename_video":"v.mkv"},"mode":"direct","video_url":"http://h/v?a=1&b=2",)"
      R"("quality":{"requested":"hd","selected":""},"expected_size":0,"irc":null,"zzz":1})";
  const char* b =
      "{ \"mode\" : \"direct\",\n \"video_url\":\"http://h/v?a=1\\u0026b=2\", "
      "\"output\":{\"filename_video\":\"v.mkv\",\"dir\":\"\"},\"quality\":{\"requested\":\"hd\"}}";
  auto da = DownloadInstruction::FromJSON(*ParseJson(a));
  auto db = DownloadInstruction::FromJSON(*ParseJson(b));
  // Fatal, because both results are dereferenced below.
  ASSERT_TRUE(da.ok() && db.ok());
  // What has to vanish from the first input: the empty "selected", the size of 0, the null "irc"
  // and the unknown "zzz". The remaining keys follow the record's order, with "mode" first,
  // although the input began with "output".
  const std::string want =
      R"({"mode":"direct","quality":{"requested":"hd"},"video_url":"http://h/v?a=1\u0026b=2",)"
      R"("output":{"filename_video":"v.mkv"}})";
  EXPECT_EQ(da->Canonical(), want);
  EXPECT_EQ(db->Canonical(), want);
  // U+2028 inside a text is escaped as well; no blanks or line feeds anywhere.
  DownloadInstruction u{.Mode = "a\u2028b"};
  // In the raw string the backslash sequence stays as six characters, which is the escape expected
  // in the output. The ordinary literal above holds the real character instead.
  EXPECT_EQ(u.Canonical(), R"({"mode":"a\u2028b","quality":{}})");
}

// When processing is disabled, both layouts are fine, but the depth must be 0 and the original
// must not be deleted. When it is enabled, a depth of 3 passes while 4 and -1 fail. The layout has
// to match exactly: other case, a leading blank or an empty text is refused.
TEST(ArchiveProcessingTest, Validate) {
  struct Case {
    // Members not named in an entry keep their defaults, so each refused entry differs from a
    // valid one in a single respect.
    ArchiveProcessing a;
    bool valid;
  } cases[] = {
      {{.Enabled = false, .Layout = "separate"}, true},
      {{.Enabled = false, .Layout = "same"}, true},
      {{.Enabled = true, .Layout = "same", .DeleteOriginal = true, .NestedDepth = 3}, true},
      {{.Enabled = false, .Layout = "separate", .NestedDepth = 1}, false},
      {{.Enabled = false, .Layout = "separate", .DeleteOriginal = true}, false},
      {{.Enabled = true, .Layout = "separate", .NestedDepth = 4}, false},
      {{.Enabled = true, .Layout = "separate", .NestedDepth = -1}, false},
      {{.Enabled = true, .Layout = "Same"}, false},
      {{.Enabled = true, .Layout = ""}, false},
      {{.Enabled = true, .Layout = " same"}, false},
  };
  for (const auto& c : cases) {
    // The entries have no names, so the record itself is printed as JSON to identify a failing
    // one.
    EXPECT_EQ(c.a.Validate(), c.valid) << WriteJson(c.a.ToJSON());
  }
}

// Known names are recognised after trimming and without regard to case: " I686 " gives 386 and
// "AArch64" gives arm64. An unknown name comes back untouched, with its blanks and capitals, as "
// RiscV64 " shows, so the clean-up serves the lookup only.
TEST(ProtocolTest, NormalizeArch) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"386", "386"},     {"x86", "386"},
      {" I686 ", "386"},  {"i386", "386"},
      {"AMD64", "amd64"}, {"x86_64", "amd64"},
      {"arm64", "arm64"}, {"AArch64", "arm64"},
      {"arm", "arm"},     {" RiscV64 ", " RiscV64 "},
      {"", ""},
  };
  // The empty text counts as unknown and stays empty. Names that are already in the unified form,
  // such as "386" or "arm64", map to themselves, so applying the function to its own result
  // changes nothing.
  for (const auto& c : cases) EXPECT_EQ(NormalizeArch(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pellomira::api
