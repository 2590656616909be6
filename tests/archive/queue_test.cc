/*
 * Drives the archive queue through its public calls, on archives and record files in temporary
 * directories, and checks what it returns, stores and leaves on disk. Most tests build a Fixture,
 * file a job, run one processing pass and read the record back through the history. Some rewrite a
 * record or an archive between passes to stand for a crash or outside interference. Back-off is
 * tested with a fake clock that moves only when a test advances it, so a pass over a waiting
 * record finds nothing until then. Deleting originals needs a BeforeRemove hook, and several tests
 * leave it out to hold a record in pending clean-up.
 */
#include "archive/queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "archive/errors.h"
#include "archive/volume.h"
#include "archive_maker.h"
#include "base/log.h"
#include "base/strings.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/random_content.h"
#include "support/tmpfs.h"

namespace pellomira::archive {
namespace {

using testing::Exists;
using testing::FileSha256;
using testing::TempDir;
using testing::Tree;
using testing::WriteBytes;

constexpr const char* kClient = "c1";
// Has the length and alphabet of a SHA-256 digest, so it passes the format checks, but it is not
// computed from any file. It serves as a wrong digest, or as a filler where the archive is not
// read.
const std::string kDigest(64, 'a');

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type and keeps the permission, setuid, setgid and sticky bits. If lstat fails, the test is
// marked failed and the result is 0.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A download directory with a ZIP in it and a queue beside it.
struct Fixture {
  // Must stay the first member: the initializers of downloads, archive and queue call tmp.Join,
  // and members are built in declaration order. It is also destroyed last for that reason.
  TempDir tmp;
  std::string downloads = tmp.Join("downloads");
  std::string archive = JoinPath(downloads, "album.zip");
  Queue queue{tmp.Join("archive-queue")};
  std::vector<std::string> removed;  // job ids the hook saw
  pellomira::testing::FakeClock clock;

  explicit Fixture(const std::map<std::string, std::string>& files = {{"a.txt", "alpha"},
                                                                      {"b/c.txt", "gamma"}}) {
    EXPECT_TRUE(MkdirAll(downloads, 0755).ok());
    // The queue holds a pointer to this fixture's own clock, and Hook captures this, so a fixture
    // must not be copied or moved once built.
    queue.Time = &clock;
    testing::ZipWriter w(archive);
    for (const auto& [name, data] : files) w.File(name, data);
  }
  // Installs a hook that notes the job id and reports success with an empty Error. Without it, a
  // job that is to delete its originals ends its pass with kErrCleanupJournalUnavailable.
  void Hook() {
    queue.BeforeRemove = [this](const std::string&, const std::string& job, const std::string&,
                                const std::string&, const std::string&) {
      removed.push_back(job);
      return Error{};
    };
  }
  // Hashes the archive at the moment of filing, so a test that alters the file afterwards gets a
  // source mismatch. A policy is passed even when the caller gives none, so these records carry a
  // policy snapshot; tests that need one without call Enqueue directly.
  Error File(const std::string& job, Policy policy = {}, int depth = 0) {
    return queue.Enqueue({kClient, job, archive, FileSha256(archive), policy, depth});
  }
  ProcessResult Process(const Context& ctx = Context::Background()) {
    return queue.ProcessOne(ctx, kClient);
  }
  // Goes through the history, so it sees only records that load and validate. A missing job is a
  // non-fatal failure and yields a default Item, and the test runs on.
  Item Record(const std::string& job) {
    auto items = queue.History(kClient, 100);
    EXPECT_TRUE(items.ok());
    for (const Item& item : *items) {
      if (item.JobID == job) return item;
    }
    ADD_FAILURE() << "no record for " << job;
    return {};
  }
  // Lets tests read the stored bytes or overwrite a record behind the queue's back.
  std::string RecordPath(const std::string& job) {
    return JoinPath(queue.Dir, RecordFileName(kClient, job));
  }
  // Past any clean-up back-off.
  void Later() { clock.Advance(std::chrono::hours(2)); }
};

// The record name hashes client and job with a NUL between them, so that "c1" with "j1" and "c"
// with "1j1" get different names. The explicit length 5 is needed because a plain C string would
// end at the NUL.
TEST(QueueRecordTest, FileNameLayoutAndModes) {
  // SHA-256 of the five bytes "c1\0j1".
  EXPECT_EQ(RecordFileName("c1", "j1"), Sha256Hex(std::string("c1\0j1", 5)) + ".json");

  Fixture f;
  ASSERT_TRUE(f.File("j1", {"same", true}, 2).ok());
  std::string text = testing::ReadFileOrEmpty(f.RecordPath("j1"));
  auto parsed = ParseJson(text);
  ASSERT_TRUE(parsed.ok());
  std::string updated = (*parsed)["updated_at"].get<std::string>();
  // Comparing the whole text pins the key order, the lack of whitespace and the omission of unset
  // fields such as the phase. Only the time is taken from the file itself, and its format is
  // checked separately below.
  EXPECT_EQ(text, "{\"version\":1,\"client_id\":\"c1\",\"job_id\":\"j1\",\"source\":\"" +
                      f.archive + "\",\"sha256\":\"" + FileSha256(f.archive) +
                      "\",\"status\":\"queued\",\"updated_at\":\"" + updated +
                      "\",\"layout\":\"same\",\"policy_snapshot\":true,\"nested_depth\":2,"
                      "\"delete_original\":true}");
  EXPECT_TRUE(ParseRFC3339(updated).has_value());
  EXPECT_EQ(Mode(f.RecordPath("j1")), 0600u);
  EXPECT_EQ(Mode(f.queue.Dir), 0700u);

  // This item has no client, job or source, yet it must decode again. Those checks therefore
  // belong to loading a record from the queue directory, not to Item::Decode.
  Item item;
  item.CleanupFiles = {{"/d/a.zip", kDigest}};
  item.ProgressBytes = 5;
  item.ProgressTotalBytes = 9;
  item.CleanupFailures = 2;
  item.CleanupRetryAt = *ParseRFC3339("2026-01-02T03:04:05Z");
  EXPECT_NE(
      item.Encode().find("\"cleanup_failures\":2,\"cleanup_retry_at\":\"2026-01-02T03:04:05Z\""),
      std::string::npos)
      << item.Encode();
  auto back = Item::Decode(item.Encode());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Encode(), item.Encode());
}

// The code is the text before the first colon, cut to 100 characters, and replaced by
// archive_extraction_failed if it holds a character such as a space or slash. "open /x" falls back
// for that reason. In the last case the space is character 101, so it passes only because the cut
// comes before the character check.
TEST(QueueRecordTest, CompactErrorCodes) {
  const std::pair<std::string, std::string> cases[] = {
      {"archive_nested_failed: inner.zip: archive_unsafe_path", "archive_nested_failed"},
      {"archive_source_changed", "archive_source_changed"},
      {"open /x: no such file or directory", "archive_extraction_failed"},
      {"v1.2-x_y", "v1.2-x_y"},
      {std::string(120, 'a'), std::string(100, 'a')},
      {std::string(100, 'a') + " b: c", std::string(100, 'a')},
  };
  for (const auto& [message, code] : cases) {
    EXPECT_EQ(CompactErrorCode(Error::New(message)), code) << message;
  }
  EXPECT_EQ(CompactErrorCode(Error{}), "");
}

// Filing the same job again is harmless when nothing differs and an error when anything does, so a
// caller may repeat a filing after an interruption.
TEST(QueueEnqueueTest, SameJobTwiceAndChanges) {
  Fixture f;
  ASSERT_TRUE(f.File("j1", {"separate", false}, 1).ok());
  std::string before = testing::ReadFileOrEmpty(f.RecordPath("j1"));
  // The empty layout is normalised before it is compared with the stored "separate". Equal bytes
  // below also mean that updated_at was not refreshed.
  EXPECT_TRUE(f.File("j1", {"", false}, 1).ok()) << "empty layout is separate";
  EXPECT_EQ(testing::ReadFileOrEmpty(f.RecordPath("j1")), before) << "nothing written";

  std::string digest = FileSha256(f.archive);
  // The first five rows are valid requests that differ from the filed job in one value each. The
  // last four are invalid in themselves and must report that, although they differ from the record
  // too, so validation has to come before the comparison.
  struct Case {
    std::string source, sha;
    Policy policy;
    int depth;
    Error want;
  } cases[] = {
      {f.archive, kDigest, {"separate", false}, 1, kErrQueueSourceChanged},
      {f.downloads + "/other.zip", digest, {"separate", false}, 1, kErrQueueSourceChanged},
      {f.archive, digest, {"same", false}, 1, kErrQueuePolicyChanged},
      {f.archive, digest, {"separate", true}, 1, kErrQueuePolicyChanged},
      {f.archive, digest, {"separate", false}, 0, kErrQueuePolicyChanged},
      {f.archive, digest, {"Same", false}, 1, kErrLayoutInvalid},
      {f.archive, digest, {"separate", false}, 4, kErrNestedDepthInvalid},
      {f.downloads + "/x.txt", digest, {"separate", false}, 1, kErrQueueInvalidSource},
      {f.archive, "abc", {"separate", false}, 1, kErrQueueInvalidSource},
  };
  for (const Case& c : cases) {
    Error err = f.queue.Enqueue({kClient, "j1", c.source, c.sha, c.policy, c.depth});
    EXPECT_TRUE(Is(err, c.want)) << c.source << " " << c.policy.Layout << ": " << err.message();
  }
  EXPECT_TRUE(
      Is(f.queue.Enqueue({kClient, "", f.archive, digest, Policy{}, 0}), kErrQueueIdentityMissing));

  // Without a policy, an unsupported name gives kErrFormatUnsupported and an empty digest gives
  // kErrQueueDigestMissing. The table above passes a policy and expects kErrQueueInvalidSource for
  // its bad name and short digest.
  EXPECT_TRUE(
      Is(f.queue.Enqueue({kClient, "j2", f.downloads + "/x.txt", digest}), kErrFormatUnsupported));
  EXPECT_TRUE(Is(f.queue.Enqueue({kClient, "j2", f.archive, ""}), kErrQueueDigestMissing));
  // No policy is given, so the record keeps an empty layout and no snapshot, and the choice is
  // left to the processing call.
  ASSERT_TRUE(f.queue.Enqueue({kClient, "j2", f.archive, digest}).ok());
  EXPECT_TRUE(f.queue.Enqueue({kClient, "j2", f.archive, digest}).ok());
  EXPECT_TRUE(Is(f.queue.Enqueue({kClient, "j2", f.archive, kDigest}), kErrQueueSourceChanged));
  Item plain = f.Record("j2");
  EXPECT_FALSE(plain.PolicySnapshot);
  EXPECT_EQ(plain.Layout, "");
}

// Records that fail validation: their load error, and invisible to processing and history.
TEST(QueueLoadTest, InvalidRecordsAreRejectedAndSkipped) {
  Fixture f;
  ASSERT_TRUE(f.File("good").ok());
  auto good = Item::Decode(testing::ReadFileOrEmpty(f.RecordPath("good")));
  ASSERT_TRUE(good.ok());

  // The record of job "bad-<name>" with one value broken.
  auto variant = [&](const char* name, auto change) {
    // The copy gets its own job id to match the file name it is stored under. Otherwise the name
    // mismatch, tested further down, would hide the fault under test.
    Item item = *good;
    item.JobID = std::string("bad-") + name;
    change(item);
    return item.Encode();
  };
  // The same with the JSON form changed, for values the record type cannot hold.
  auto text_variant = [&](const char* name, auto change) {
    // Status is an enumeration in Item, so an unknown word such as "done" can only be put in
    // through the JSON.
    Item item = *good;
    item.JobID = std::string("bad-") + name;
    Json j = item.ToJSON();
    change(j);
    return WriteJson(j);
  };
  struct Case {
    const char* name;
    std::string text;
    Error want;  // empty: a JSON error
  } cases[] = {
      {"version", variant("version", [](Item& i) { i.Version = 2; }), kErrQueueInvalidRecord},
      {"source", variant("source", [](Item& i) { i.Source = "/d/a.txt"; }), kErrQueueInvalidRecord},
      {"digest", variant("digest", [](Item& i) { i.SHA256 = "ab"; }), kErrQueueInvalidRecord},
      {"depth", variant("depth", [](Item& i) { i.NestedDepth = 4; }), kErrQueueInvalidDepth},
      {"layout", variant("layout", [](Item& i) { i.Layout = "flat"; }), kErrQueueInvalidLayout},
      {"volumes", variant("volumes", [](Item& i) { i.CleanupFiles.resize(129); }),
       kErrQueueTooManyVolumes},
      {"status", text_variant("status", [](Json& j) { j["status"] = "done"; }),
       kErrQueueInvalidStatus},
      {"json", "{\"version\":", Error{}},
      {"type", "{\"version\":\"1\"}", Error{}},
      {"size", std::string(131073, ' '), kErrQueueInvalidFile},
  };
  // Each text is written straight to the path where the queue looks for that job, bypassing the
  // checks in Enqueue. The oversized one is 131073 spaces, one byte more than 128 KiB, and must be
  // refused for its size before it is parsed as JSON.
  for (const Case& c : cases) {
    std::string job = std::string("bad-") + c.name;
    WriteBytes(f.RecordPath(job), c.text);
    auto loaded = f.queue.FinishedForJob(kClient, job);
    ASSERT_FALSE(loaded.ok()) << c.name;
    if (c.want) {
      EXPECT_TRUE(Is(loaded.error(), c.want)) << c.name << ": " << loaded.error().message();
    } else {
      // Only the prefix is compared, since the parser's own message follows it.
      EXPECT_TRUE(StartsWith(loaded.error().message(), "archive_queue_invalid_json: "))
          << c.name << ": " << loaded.error().message();
    }
  }
  // A valid record stored under another job's name.
  std::filesystem::copy_file(f.RecordPath("good"), f.RecordPath("moved"));
  // The file name is derived from job "moved" while the content names "good". Accepting it would
  // let one job be processed twice.
  EXPECT_TRUE(Is(f.queue.FinishedForJob(kClient, "moved").error(), kErrQueueInvalidRecord));
  // A link in a record's place.
  ASSERT_EQ(::symlink(f.RecordPath("good").c_str(), f.RecordPath("link").c_str()), 0);
  // The target is a readable record whose job id does not match this name, which would give
  // kErrQueueInvalidRecord. Getting kErrQueueInvalidFile instead shows that the link is refused
  // before its content counts.
  EXPECT_TRUE(Is(f.queue.FinishedForJob(kClient, "link").error(), kErrQueueInvalidFile));
  // A valid record under a name that is not a record name. If the directory scan took it, "good"
  // would be listed twice below.
  WriteBytes(JoinPath(f.queue.Dir, ".archive-record-0123"), good->Encode());

  auto items = f.queue.History(kClient, 0);
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].JobID, "good");
  EXPECT_TRUE(f.Process().processed);
  EXPECT_FALSE(f.Process().processed) << "only the valid record is ever taken";
  EXPECT_EQ(f.Record("good").Status, QueueStatus::kCompleted);
}

TEST(QueueProcessTest, SeparateLayoutPublishesExtractionDirectory) {
  Fixture f;
  ASSERT_TRUE(f.File("j1").ok());
  pellomira::testing::LogCapture log;
  ProcessResult r = f.Process();
  ASSERT_TRUE(r.processed);
  ASSERT_FALSE(r.err) << r.err.message();

  Item item = f.Record("j1");
  EXPECT_EQ(item.Status, QueueStatus::kCompleted);
  EXPECT_EQ(item.Phase, "completed");
  EXPECT_EQ(item.Destination, f.archive + ".extracted");
  EXPECT_EQ(item.ErrorCode, "");
  EXPECT_FALSE(item.CleanupPending);
  EXPECT_GT(item.ProgressTotalBytes, 0);
  EXPECT_EQ(testing::ReadFileOrEmpty(item.Destination + "/b/c.txt"), "gamma");
  // Published entries get ordinary modes, 0644 for files and 0755 for directories, unlike the
  // queue's private records.
  EXPECT_EQ(Mode(item.Destination + "/b/c.txt"), 0644u);
  EXPECT_EQ(Mode(item.Destination + "/b"), 0755u);
  EXPECT_TRUE(Exists(f.archive)) << "originals stay without delete_original";
  // A job counts as finished only when it is completed and has no clean-up pending; the clean-up
  // test below sees false for a completed record that still has work.
  EXPECT_TRUE(*f.queue.FinishedForJob(kClient, "j1"));
  EXPECT_GE(log.Count("archive extraction finished: album.zip -> " + item.Destination), 1);
  EXPECT_FALSE(f.Process().processed) << "a completed record is never taken again";
}

TEST(QueueProcessTest, SameLayoutDeletesOriginalsAfterTheHook) {
  Fixture f;
  f.Hook();
  ASSERT_TRUE(f.File("j1", {"same", true}).ok());
  ProcessResult r = f.Process();
  ASSERT_FALSE(r.err) << r.err.message();

  Item item = f.Record("j1");
  EXPECT_EQ(item.Status, QueueStatus::kCompleted);
  // The ZIP has two top-level entries, a.txt and b/, so they are gathered in a folder named after
  // the archive without its extension.
  EXPECT_EQ(item.Destination, JoinPath(f.downloads, "album"));
  EXPECT_TRUE(item.OriginalDeleted);
  EXPECT_FALSE(item.CleanupPending);
  EXPECT_EQ(item.StagingDir, "");
  ASSERT_EQ(item.CleanupFiles.size(), 1u);
  EXPECT_EQ(item.CleanupFiles[0].path, f.archive);
  EXPECT_EQ(f.removed, std::vector<std::string>{"j1"});
  EXPECT_FALSE(Exists(f.archive));
  EXPECT_FALSE(Exists(f.archive + ".extracted")) << "the staging directory is removed";
  // Comparing the whole tree also proves that no bookkeeping file of the queue is left in the
  // published folder or beside it.
  EXPECT_EQ(
      Tree(f.downloads),
      (std::map<std::string, std::string>{
          {"album/", ""}, {"album/a.txt", "alpha"}, {"album/b/", ""}, {"album/b/c.txt", "gamma"}}));
  EXPECT_TRUE(*f.queue.FinishedForJob(kClient, "j1"));
}

// Clean-up waits, with its work recorded, until every condition for deleting holds.
TEST(QueueProcessTest, CleanupRefusedUntilItIsSafe) {
  Fixture f;
  ASSERT_TRUE(f.File("j1", {"separate", true}).ok());
  // No hook is installed yet. The extraction itself succeeds and is recorded as completed, while
  // the returned error concerns the clean-up alone.
  ProcessResult r = f.Process();
  EXPECT_TRUE(r.processed);
  EXPECT_TRUE(Is(r.err, kErrCleanupJournalUnavailable)) << r.err.message();
  Item item = f.Record("j1");
  EXPECT_EQ(item.Status, QueueStatus::kCompleted);
  EXPECT_TRUE(item.CleanupPending);
  EXPECT_TRUE(Exists(f.archive));
  EXPECT_FALSE(*f.queue.FinishedForJob(kClient, "j1"));

  f.Hook();
  // The capture copies the recording hook before the assignment replaces it, so the call is still
  // noted in removed and then fails.
  f.queue.BeforeRemove = [hook = f.queue.BeforeRemove](auto&... args) -> Error {
    (void)hook(args...);
    return Error::New("download_journal_archive_receipt_mismatch");
  };
  // Each failed clean-up sets a back-off of at most one hour. Without this jump of two hours the
  // next pass would skip the record.
  f.Later();
  r = f.Process();
  EXPECT_EQ(r.err.message(), "download_journal_archive_receipt_mismatch");
  EXPECT_TRUE(Exists(f.archive)) << "a failing hook deletes nothing";

  // The original changed after it was recorded.
  std::string original = testing::ReadFileOrEmpty(f.archive);
  WriteBytes(f.archive, original + "x");
  f.Hook();
  f.Later();
  // The source check comes before the hook: a working hook is installed, yet removed does not
  // grow. The journal is thus not told of a deletion that will not happen.
  r = f.Process();
  EXPECT_TRUE(Is(r.err, kErrSourceChanged)) << r.err.message();
  EXPECT_TRUE(Exists(f.archive));
  EXPECT_TRUE(f.removed.size() == 1) << "the hook ran only in the failing-hook round";

  // The result vanished.
  WriteBytes(f.archive, original);
  std::filesystem::rename(f.archive + ".extracted", f.tmp.Join("moved"));
  f.Later();
  // The original is back to its recorded bytes, so only the missing result can stop the clean-up.
  // Deleting now would lose the last copy of the content.
  r = f.Process();
  EXPECT_TRUE(Is(r.err, kErrCleanupDestinationMissing)) << r.err.message();
  std::filesystem::rename(f.tmp.Join("moved"), f.archive + ".extracted");

  // An original deleted in the meantime is skipped.
  ASSERT_EQ(::unlink(f.archive.c_str()), 0);
  f.Later();
  // A missing original is the wanted end state, so the clean-up succeeds. This lets a pass that
  // was cut off halfway through its deletions be repeated.
  r = f.Process();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(f.Record("j1").OriginalDeleted);
  EXPECT_TRUE(*f.queue.FinishedForJob(kClient, "j1"));
}

// A clean-up that keeps failing neither blocks the records behind it nor runs on every pass.
TEST(QueueProcessTest, StuckCleanupBacksOffBehindQueuedArchives) {
  Fixture f;
  // The stuck record must come first in the directory, where it used to win every time.
  std::string stuck = "j1", queued = "j2";
  // Record names are hashes, so which job sorts first cannot be told from the ids.
  if (RecordFileName(kClient, stuck) > RecordFileName(kClient, queued)) std::swap(stuck, queued);
  ASSERT_TRUE(f.File(stuck, {"separate", true}).ok());
  ProcessResult r = f.Process();  // no journal hook: the clean-up cannot run
  EXPECT_TRUE(Is(r.err, kErrCleanupJournalUnavailable)) << r.err.message();
  Item item = f.Record(stuck);
  EXPECT_EQ(item.Status, QueueStatus::kCompleted);
  EXPECT_EQ(item.ErrorCode, "archive_cleanup_journal_unavailable") << "shown in the history";
  EXPECT_EQ(item.CleanupFailures, 1);
  ASSERT_TRUE(item.CleanupRetryAt.has_value());
  // Exact equality works because the fake clock stands still during a pass.
  EXPECT_EQ(*item.CleanupRetryAt, f.clock.Now() + std::chrono::seconds(30));

  f.Later();  // the stuck record is due again, and still the queued archive goes first
  ASSERT_TRUE(f.File(queued).ok());
  // Two records are eligible here, and a single pass takes one. Fresh extraction comes first, so
  // the stuck clean-up gets its turn only in the following pass.
  r = f.Process();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(f.Record(queued).Status, QueueStatus::kCompleted);

  r = f.Process();
  EXPECT_TRUE(Is(r.err, kErrCleanupJournalUnavailable)) << r.err.message();
  item = f.Record(stuck);
  EXPECT_EQ(item.CleanupFailures, 2);
  EXPECT_EQ(*item.CleanupRetryAt, f.clock.Now() + std::chrono::minutes(1));
  EXPECT_FALSE(f.Process().processed) << "not again before its back-off has passed";
  // Advances by exactly the recorded delay, so a record whose retry time equals the present must
  // count as due.
  f.clock.Advance(std::chrono::minutes(1));
  f.Hook();
  r = f.Process();
  ASSERT_FALSE(r.err) << r.err.message();
  item = f.Record(stuck);
  EXPECT_TRUE(item.OriginalDeleted);
  EXPECT_EQ(item.ErrorCode, "");
  EXPECT_EQ(item.CleanupFailures, 0);
  EXPECT_FALSE(item.CleanupRetryAt.has_value());
  std::string text = testing::ReadFileOrEmpty(f.RecordPath(stuck));
  // Success removes both keys from the stored text, not just resets their values, so the record
  // looks like one that never failed.
  EXPECT_EQ(text.find("cleanup_failures"), std::string::npos) << text;
  EXPECT_EQ(text.find("cleanup_retry_at"), std::string::npos) << text;
}

// The delay is 30 seconds doubled per further failure and capped at an hour. Failure 7 gives 30 *
// 64 = 1920 seconds, or 32 minutes; failure 8 would give 64 and is cut to 60. The value 1000
// guards against overflow in the doubling.
TEST(QueueProcessTest, CleanupBackOffGrowsToOneHour) {
  using std::chrono::minutes;
  const std::pair<int64_t, Duration> cases[] = {
      {1, std::chrono::seconds(30)},
      {2, minutes(1)},
      {3, minutes(2)},
      {7, minutes(32)},
      {8, minutes(60)},
      {1000, minutes(60)},
  };
  for (const auto& [failures, delay] : cases) {
    EXPECT_EQ(CleanupRetryDelay(failures), delay) << failures;
  }
}

TEST(QueueProcessTest, CancelledWorkGoesBackToQueued) {
  Fixture f({{"a.txt", testing::Payload(4 << 20, 1)}});
  ASSERT_TRUE(f.File("j1").ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The context is cancelled before the call, yet the record is taken. Cancelling is no fault of
  // the archive, so the record returns to the queue with no error code and needs no Retry.
  ProcessResult r = f.Process(ctx);
  EXPECT_TRUE(r.processed);
  EXPECT_TRUE(Is(r.err, kErrCanceled)) << r.err.message();
  Item item = f.Record("j1");
  EXPECT_EQ(item.Status, QueueStatus::kQueued);
  EXPECT_EQ(item.Phase, "");
  EXPECT_EQ(item.ErrorCode, "");

  // A crash leaves "extracting"; the next call starts over at verifying and finishes.
  item.Status = QueueStatus::kExtracting;
  item.Phase = "extracting";
  // Writing the record by hand simulates a process that died during extraction, as nothing in the
  // queue object remembers the earlier state.
  WriteBytes(f.RecordPath("j1"), item.Encode());
  r = f.Process();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(f.Record("j1").Status, QueueStatus::kCompleted);
}

TEST(QueueProcessTest, FailuresAreRecordedAndRetried) {
  Fixture f;
  ASSERT_TRUE(f.File("changed").ok());
  std::string original = testing::ReadFileOrEmpty(f.archive);
  WriteBytes(f.archive, original + "x");
  ProcessResult r = f.Process();
  EXPECT_TRUE(r.processed);
  EXPECT_TRUE(Is(r.err, kErrSourceChanged));
  Item item = f.Record("changed");
  EXPECT_EQ(item.Status, QueueStatus::kFailed);
  EXPECT_EQ(item.Phase, "failed");
  EXPECT_EQ(item.ErrorCode, "archive_source_changed");
  // Unlike a clean-up or a wait for space, a failed extraction has no back-off and is not taken up
  // again until Retry is called.
  EXPECT_FALSE(f.Process().processed) << "a failed record waits for a retry";

  EXPECT_TRUE(Is(f.queue.Retry(kClient, "unknown"), kErrQueueJobNotFound));
  // The client is part of a job's identity, so another client cannot retry this job even with the
  // right id.
  EXPECT_TRUE(Is(f.queue.Retry("c2", "changed"), kErrQueueJobNotFound));
  // Retry keeps the digest recorded at filing, so the original bytes must be back before the next
  // pass can succeed.
  WriteBytes(f.archive, original);
  ASSERT_TRUE(f.queue.Retry(kClient, "changed").ok());
  item = f.Record("changed");
  EXPECT_EQ(item.Status, QueueStatus::kQueued);
  EXPECT_EQ(item.ErrorCode, "");
  EXPECT_EQ(item.Phase, "");
  EXPECT_TRUE(item.PolicySnapshot);
  r = f.Process();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(f.Record("changed").Status, QueueStatus::kCompleted);
  EXPECT_TRUE(Is(f.queue.Retry(kClient, "changed"), kErrQueueNotFailed));
}

TEST(QueueProcessTest, HostileArchiveFailsWithItsCode) {
  Fixture f({{"../../escape.txt", "x"}, {"ok.txt", "y"}});
  // Deletion is requested and a hook installed, so the checks below show that a failed extraction
  // reaches neither.
  ASSERT_TRUE(f.File("evil", {"same", true}).ok());
  f.Hook();
  ProcessResult r = f.Process();
  EXPECT_TRUE(Is(r.err, kErrUnsafePath)) << r.err.message();
  Item item = f.Record("evil");
  EXPECT_EQ(item.Status, QueueStatus::kFailed);
  EXPECT_EQ(item.ErrorCode, "archive_unsafe_path");
  EXPECT_TRUE(f.removed.empty());
  EXPECT_TRUE(Exists(f.archive));
  // From the staging directory album.zip.extracted, two steps up lead through downloads to the
  // temporary root, which is where the entry would land if its path were followed.
  EXPECT_EQ(Tree(f.tmp.Path()).count("escape.txt"), 0u);
  auto tree = Tree(f.downloads);
  // The harmless ok.txt and the staging directory must be gone as well: one bad entry rejects the
  // whole archive.
  EXPECT_EQ(tree.size(), 1u) << "only the archive itself: " << tree.begin()->first;
}

TEST(QueueProcessTest, OnlyPlannedSkipsRecordsWithoutSnapshot) {
  Fixture f;
  ASSERT_TRUE(f.queue.Enqueue({kClient, "plain", f.archive, FileSha256(f.archive)}).ok());
  f.queue.OnlyPlanned = true;
  EXPECT_FALSE(f.Process().processed);
  EXPECT_EQ(f.Record("plain").Status, QueueStatus::kQueued);

  // Without planned-only mode the record takes the processing call's policy.
  f.queue.OnlyPlanned = false;
  f.Hook();
  // The fallback fills in for the missing snapshot, and the layout it chose is then stored in the
  // record.
  ProcessResult r =
      f.queue.ProcessOne(Context::Background(), kClient, {.Fallback = {"same", true}});
  ASSERT_FALSE(r.err) << r.err.message();
  Item item = f.Record("plain");
  EXPECT_EQ(item.Layout, "same");
  EXPECT_TRUE(item.OriginalDeleted);
  EXPECT_FALSE(
      f.queue.ProcessOne(Context::Background(), kClient, {.Fallback = {"flat", false}}).processed);
  // The only record is already completed, so the depth limit is checked on the call's own options,
  // not on a record.
  EXPECT_TRUE(Is(f.queue.ProcessOne(Context::Background(), kClient, {.NestedDepth = 4}).err,
                 kErrNestedDepthInvalid));
}

// Inside a single top-level folder, names like the queue's own files are payload like any other.
TEST(QueueProcessTest, OwnFileNamesInsideTheFolderArePublished) {
  // The archive has the single top-level folder album, which is published as it stands, not
  // wrapped in a second folder named after album.zip.
  const std::map<std::string, std::string> files = {
      {"album/.pellomira-extraction-state.json", "not ours"},
      {"album/.pellomira-publish-intent.json", "nor this"},
      {"album/track.txt", "music"}};
  Fixture f(files);
  f.Hook();
  ASSERT_TRUE(f.File("j1", {"same", true}).ok());
  ProcessResult r = f.Process();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(f.Record("j1").OriginalDeleted);
  std::map<std::string, std::string> want(files.begin(), files.end());
  // Tree lists directories with a trailing slash and empty content, so the folder needs an entry
  // of its own.
  want["album/"] = "";
  EXPECT_EQ(Tree(f.downloads), want);
  EXPECT_EQ(Mode(JoinPath(f.downloads, "album/.pellomira-extraction-state.json")), 0644u);
}

// Before anything is deleted the record must still describe what the queue itself made.
TEST(QueueProcessTest, CleanupTrustsOnlyWhatTheQueueMade) {
  // "same" layout of a split set: a later volume replaced after the extraction, with the
  // record describing the replacement (as a snapshot taken after the change would).
  Fixture f;
  std::string src = f.tmp.Join("src");
  WriteBytes(JoinPath(src, "movie/video.bin"), testing::Payload(200000, 3));
  WriteBytes(JoinPath(src, "movie/info.txt"), "info");
  // The -v60k switch splits the 7z archive into volumes of 60 KiB. The test needs a second volume,
  // so the payload must stay larger than one volume after compression.
  testing::RunTool(
      src, {"7zz", "a", "-bso0", "-bsp0", "-v60k", f.tmp.Join("downloads/movie.7z"), "movie"});
  const std::string leader = JoinPath(f.downloads, "movie.7z.001");
  const std::string second = JoinPath(f.downloads, "movie.7z.002");
  // Only the first volume is filed and hashed; the queue finds the others itself and lists them in
  // CleanupFiles.
  ASSERT_TRUE(
      f.queue.Enqueue({kClient, "split", leader, FileSha256(leader), Policy{"same", true}, 0})
          .ok());
  // With no hook, the pass stops after publishing, leaving the volumes and the staging directory
  // in place for the tampering below.
  EXPECT_TRUE(Is(f.Process().err, kErrCleanupJournalUnavailable));
  Item item = f.Record("split");
  ASSERT_EQ(item.StagingDir, leader + ".extracted");
  std::string bytes = testing::ReadFileOrEmpty(second);
  // Flipping bits in one byte keeps the length, so only a check of the content can notice the
  // change. XOR with a non-zero value is certain to alter the byte.
  bytes[100] = static_cast<char>(bytes[100] ^ 0x5a);
  WriteBytes(second, bytes);
  std::vector<std::string> volumes;
  for (CleanupFile& file : item.CleanupFiles) {
    file.sha256 = FileSha256(file.path);
    volumes.push_back(file.path);
  }
  // With the digests and this signature recomputed, the record agrees with the files on disk. The
  // mismatch has to be found from something kept outside the record.
  item.VolumeSignature = *VolumeSignature(Context::Background(), volumes);
  WriteBytes(f.RecordPath("split"), item.Encode());
  f.Hook();
  f.Later();
  ProcessResult r = f.Process();
  EXPECT_TRUE(Is(r.err, kErrSourceChanged)) << r.err.message();
  EXPECT_TRUE(f.removed.empty());
  EXPECT_TRUE(Exists(leader));
  EXPECT_TRUE(Exists(second));

  // A staging directory the queue did not derive is never removed.
  Fixture g;
  const std::string precious = g.tmp.Join("precious");
  WriteBytes(JoinPath(precious, "keep.txt"), "keep");
  ASSERT_TRUE(g.File("foreign").ok());
  ASSERT_FALSE(g.Process().err);
  Item foreign = g.Record("foreign");
  foreign.StagingDir = precious;
  WriteBytes(g.RecordPath("foreign"), foreign.Encode());
  // The job is completed and asked for no deletion, but a staging directory left in the record is
  // enough for another pass to take it. The path is checked against the one the queue would derive
  // before anything is removed.
  r = g.Process();
  EXPECT_TRUE(Is(r.err, kErrStagingInvalid)) << r.err.message();
  EXPECT_EQ(testing::ReadFileOrEmpty(JoinPath(precious, "keep.txt")), "keep");
  EXPECT_EQ(g.Record("foreign").ErrorCode, "archive_staging_invalid");
}

TEST(QueueHistoryTest, NewestFirstWithLimits) {
  TempDir tmp;
  Queue queue(tmp.Join("q"));
  auto none = queue.History(kClient, 10);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty()) << "a missing directory is an empty history";

  for (int i = 0; i < 103; ++i) {
    // Filing works on the path and digest alone, so the archive /d/a.zip need not exist. The 103
    // records exceed the largest history of 100.
    ASSERT_TRUE(
        queue.Enqueue({kClient, "j" + std::to_string(i), "/d/a.zip", kDigest, Policy{}, 0}).ok());
  }
  ASSERT_TRUE(queue.Enqueue({"c2", "other", "/d/a.zip", kDigest, Policy{}, 0}).ok());
  // Zero, negative and too large limits all end up at 100 entries.
  for (int limit : {0, 500, -1}) EXPECT_EQ(queue.History(kClient, limit)->size(), 100u) << limit;
  auto three = queue.History(kClient, 3);
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[0].JobID, "j102");
  EXPECT_GE((*three)[0].UpdatedAt, (*three)[1].UpdatedAt);
  // All records share one directory, so the history has to filter by client.
  EXPECT_EQ(queue.History("c2", 0)->size(), 1u);
}

// An extraction that does not fit the download folder's file system waits "queued" and goes
// ahead by itself once space is free and its back-off has passed.
TEST(QueueSpaceTest, ExtractionWaitingForSpaceResumesByItself) {
  constexpr int64_t kMiB = 1 << 20;
  TempDir tmp;
  const std::string downloads = tmp.Join("downloads");
  ASSERT_TRUE(MkdirAll(downloads, 0755).ok());
  // The mount must come before the archive is written, because mounting over the directory would
  // hide files already in it.
  PELLOMIRA_MOUNT_TMPFS_OR_SKIP(fs, downloads, 16 * kMiB);
  const std::string archive = JoinPath(downloads, "big.zip");
  const std::string payload = pellomira::testing::RandomContent(static_cast<size_t>(6 * kMiB), 7);
  {
    // The inner scope destroys the writer before the archive is hashed for filing.
    testing::ZipWriter w(archive);
    w.File("big.bin", payload, 0, true);
  }
  // The queue directory lies outside the small file system, so its records can still be written
  // when that one is full.
  Queue queue(tmp.Join("archive-queue"));
  pellomira::testing::FakeClock clock;
  queue.Time = &clock;
  ASSERT_TRUE(
      queue.Enqueue({kClient, "j1", archive, FileSha256(archive), Policy{"separate", false}, 0})
          .ok());
  // Random content does not compress, so the archive takes about 6 MiB. With 4 MiB of filler,
  // slightly under 6 of the 16 MiB remain, and 10 once the filler is gone.
  fs->Fill("filler", 4 * kMiB);  // 6 MiB to extract plus the reserve do not fit

  pellomira::testing::LogCapture log;
  ProcessResult first = queue.ProcessOne(Context::Background(), kClient);
  EXPECT_TRUE(first.processed);
  EXPECT_EQ(first.err.message(), "archive_insufficient_disk_space");
  auto items = queue.History(kClient, 1);
  ASSERT_TRUE(items.ok() && items->size() == 1u);
  Item waiting = (*items)[0];
  // Lack of space leaves the record queued, not failed, though the error code is kept so the
  // history can show the reason.
  EXPECT_EQ(StatusText(waiting.Status), "queued");
  EXPECT_EQ(waiting.ErrorCode, "archive_insufficient_disk_space");
  EXPECT_EQ(waiting.SpaceWaits, 1);
  ASSERT_TRUE(waiting.SpaceRetryAt.has_value());
  EXPECT_EQ(*waiting.SpaceRetryAt - clock.Now(), std::chrono::seconds(30));
  EXPECT_EQ(log.Count("archive extraction waits for disk space: big.zip (next try in 30s)"), 1);
  EXPECT_FALSE(Exists(archive + ".extracted"));

  EXPECT_FALSE(queue.ProcessOne(Context::Background(), kClient).processed) << "still waiting";
  ASSERT_EQ(::unlink(JoinPath(downloads, "filler").c_str()), 0);
  // Freed space alone does not wake the record; the queue looks at the retry time first.
  EXPECT_FALSE(queue.ProcessOne(Context::Background(), kClient).processed) << "back-off first";
  clock.Advance(std::chrono::seconds(30));
  ProcessResult done = queue.ProcessOne(Context::Background(), kClient);
  EXPECT_TRUE(done.processed);
  EXPECT_FALSE(done.err) << done.err.message();
  items = queue.History(kClient, 1);
  ASSERT_TRUE(items.ok() && items->size() == 1u);
  EXPECT_EQ(StatusText((*items)[0].Status), "completed");
  EXPECT_EQ((*items)[0].ErrorCode, "");
  EXPECT_EQ((*items)[0].SpaceWaits, 0);
  EXPECT_FALSE((*items)[0].SpaceRetryAt.has_value());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of random bytes.
  EXPECT_TRUE(testing::ReadFileOrEmpty(archive + ".extracted/big.bin") == payload);
}

// Works like the clean-up delay but with a lower cap. Wait 5 gives 30 * 16 = 480 seconds; wait 6
// would give 960 and is cut to 600.
TEST(QueueSpaceTest, SpaceBackOffDoublesUpToTenMinutes) {
  EXPECT_EQ(SpaceRetryDelay(1), std::chrono::seconds(30));
  EXPECT_EQ(SpaceRetryDelay(2), std::chrono::seconds(60));
  EXPECT_EQ(SpaceRetryDelay(5), std::chrono::seconds(480));
  EXPECT_EQ(SpaceRetryDelay(6), std::chrono::minutes(10));
  EXPECT_EQ(SpaceRetryDelay(100), std::chrono::minutes(10));
}

}  // namespace
}  // namespace pellomira::archive
