/*
 * Takes receipts through their life on a real temporary directory with a fake clock, checking
 * stored bytes, phases and error texts. BeginAttempt creates or extends a receipt, SetReportState
 * records an attempt's outcome, and MarkTransferred and then MarkPostProcessed move the phase
 * forward. VerifyCompleted compares a receipt with the files on disk, while
 * ForgetAcknowledgedSuccess and PruneOldUnfinished delete receipts that have served their purpose.
 * The fixtures build on one another: the verify tests start from a transferred file, and the prune
 * tests date receipts back by moving the clock. Several refusals are checked by comparing the
 * receipt's text before and after the call.
 */
#include "journal/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/sha256.h"
#include "base/timefmt.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace pellomira::journal {
namespace {

namespace fs = std::filesystem;

const std::string kClient = "client-1";
const std::string kJob = "job-1";
const std::string kFP = std::string(64, 'f');
const std::string kOtherFP = std::string(64, 'e');

SysTime T(const char* text) { return *ParseRFC3339(text); }

class JournalTest : public ::testing::Test {
 protected:
  JournalTest()
      : dir_(tmp_.Join("download-journal")),
        journal_(dir_, &clock_),
        target_(tmp_.Join("downloads/movie.mkv")) {}

  std::string receiptPath(const std::string& client = kClient, const std::string& job = kJob) {
    return JoinPath(dir_, *ReceiptFileName(client, job));
  }
  std::string fileText(const std::string& path) { return testing::ReadFileOrEmpty(path); }
  // Reads the receipt back through the journal, so it passes the same checks as in use. If it is
  // missing or refused, the failure is recorded and an empty receipt is returned, because EXPECT
  // does not stop the test and the optional must not be dereferenced.
  DownloadReceipt load(const std::string& job = kJob) {
    auto r = journal_.Load(kClient, job);
    EXPECT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r.ok() && r->has_value());
    return r.ok() && r->has_value() ? **r : DownloadReceipt{};
  }
  // Returns void because ASSERT needs it; a failure leaves this helper but not the test that
  // called it.
  void begin(const std::string& attempt, const std::string& fp = kFP) {
    ASSERT_FALSE(journal_.BeginAttempt(kClient, kJob, fp, target_, attempt));
  }
  void advance(std::chrono::seconds s) { clock_.Advance(s); }

  // Members are built in this order: dir_ needs tmp_, and journal_ is given dir_ and the address
  // of clock_, so the clock has to come before the journal and outlive it.
  testing::TempDir tmp_;
  std::string dir_;
  testing::FakeClock clock_{T("2026-03-07T17:04:05.5Z")};
  DownloadJournal journal_;
  std::string target_;
};

// Fields without a value, such as bytes, sha256 and finished_at, are left out of the text
// altogether. The name check passes a length of 14 (8 bytes of client id, one zero byte, 5 of job
// id), because a string built from a bare literal would end at the zero.
TEST_F(JournalTest, FirstAttemptWritesExactLayoutWithPrivateModes) {
  begin("att-1");
  EXPECT_EQ(fileText(receiptPath()),
            R"({"version":1,"client_id":"client-1","job_id":"job-1","instruction_sha256":")" + kFP +
                R"(","target_path":")" + target_ +
                R"(","phase":"downloading","updated_at":"2026-03-07T17:04:05.5Z",)"
                R"("attempts":[{"attempt_id":"att-1","started_at":"2026-03-07T17:04:05.5Z"}]})");
  struct stat st {};
  ASSERT_EQ(::stat(receiptPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The name is SHA-256 over client id, a zero byte and the job id.
  EXPECT_EQ(*ReceiptFileName(kClient, kJob),
            Sha256Hex(std::string("client-1\0job-1", 14)) + ".json");
}

TEST_F(JournalTest, FullReceiptRoundTripsWithEveryOptionalKey) {
  DownloadReceipt r;
  r.Version = 1;
  r.ClientID = kClient;
  r.JobID = kJob;
  r.InstructionSHA256 = kFP;
  r.TargetPath = "/d/a<b>.zip";
  r.Phase = kPhasePostprocessed;
  r.Bytes = 42;
  r.SHA256 = std::string(64, 'a');
  r.ArchiveDestination = "/d/a";
  r.ArchiveDestinationKind = "directory";
  r.UpdatedAt = T("2026-03-07T17:04:05Z");
  // Nine fraction digits here and none in the finishing time: the text must keep the first in full
  // and add no fraction to the second, or the comparison after loading would fail.
  r.Attempts.push_back({"a1", T("2026-03-07T17:00:00.123456789Z"), T("2026-03-07T17:01:00Z"),
                        "SUCCESS", "x", kReportAcknowledged});
  EXPECT_EQ(r.Encode(),
            R"({"version":1,"client_id":"client-1","job_id":"job-1","instruction_sha256":")" + kFP +
                R"(","target_path":"/d/a\u003cb\u003e.zip","phase":"postprocessed","bytes":42,)"
                R"("sha256":")" +
                std::string(64, 'a') +
                R"(","archive_destination":"/d/a","archive_destination_kind":"directory",)"
                R"("updated_at":"2026-03-07T17:04:05Z","attempts":[{"attempt_id":"a1",)"
                R"("started_at":"2026-03-07T17:00:00.123456789Z","finished_at":)"
                R"("2026-03-07T17:01:00Z","result":"SUCCESS","error_code":"x",)"
                R"("report_state":"acknowledged"}]})");
  // Write keeps UpdatedAt as given instead of stamping the clock's time, which is half a second
  // later; the equality below depends on that.
  ASSERT_FALSE(journal_.Write(r));
  EXPECT_EQ(load(), r);
}

TEST_F(JournalTest, LoadRefusesBrokenAndForeignReceipts) {
  DownloadReceipt good;
  good.Version = 1;
  good.ClientID = kClient;
  good.JobID = kJob;
  good.InstructionSHA256 = kFP;
  good.TargetPath = target_;
  good.Phase = kPhaseDownloading;
  const std::string good_text = good.Encode();
  // Starts from the valid receipt and alters one key, so each row fails for a single reason. A
  // discarded value is the signal to remove the key rather than to set it.
  auto with = [&](const char* key, Json value) {
    Json j = good.ToJSON();
    if (value.is_discarded()) {
      j.erase(key);
    } else {
      j[key] = value;
    }
    return WriteJson(j);
  };
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const Json kDrop = Json(Json::value_t::discarded);
  // Two kinds of failure: text that cannot be decoded into a receipt gives
  // "download_journal_invalid: " followed by a detail, while a decodable receipt with a wrong or
  // missing value gives the fixed "download_journal_invalid_record". The colon keeps the first
  // prefix from matching the second message.
  std::vector<Case> cases = {
      {"truncated", good_text.substr(0, good_text.size() / 2), "download_journal_invalid: "},
      {"empty file", "", "download_journal_invalid: "},
      {"array", "[]", "download_journal_invalid: "},
      {"version as text", with("version", "1"), "download_journal_invalid: "},
      {"fractional bytes", with("bytes", 1.5), "download_journal_invalid: "},
      {"bad time", with("updated_at", "yesterday"), "download_journal_invalid: "},
      {"attempts not a list", with("attempts", 3), "download_journal_invalid: "},
      {"version 2", with("version", 2), "download_journal_invalid_record"},
      {"no version", with("version", kDrop), "download_journal_invalid_record"},
      {"other client", with("client_id", "client-2"), "download_journal_invalid_record"},
      {"other job", with("job_id", "job-2"), "download_journal_invalid_record"},
      {"no job id", with("job_id", kDrop), "download_journal_invalid_record"},
      {"unknown phase", with("phase", "done"), "download_journal_invalid_record"},
      {"no phase", with("phase", kDrop), "download_journal_invalid_record"},
      {"no target", with("target_path", kDrop), "download_journal_invalid_record"},
      {"no fingerprint", with("instruction_sha256", ""), "download_journal_invalid_record"},
  };
  // No attempt has been begun, so the journal has not made its directory yet.
  ASSERT_FALSE(MkdirAll(dir_, 0700));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmp_.WriteFile("download-journal/" + *ReceiptFileName(kClient, kJob), c.text);
    auto r = journal_.Load(kClient, kJob);
    ASSERT_FALSE(r.ok());
    // Searching backwards from position 0 can match just at the start, so this is a prefix test.
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
    // Nothing that reads a broken receipt may rewrite it.
    EXPECT_TRUE(journal_.BeginAttempt(kClient, kJob, kFP, target_, "a"));
    EXPECT_TRUE(journal_.MarkTransferred(kClient, kJob, kFP, target_, 1, kFP));
    EXPECT_EQ(fileText(receiptPath()), c.text);
  }
  // The last row's file is still in place; its empty fingerprint must also be recognisable as an
  // error value, not just by its text.
  EXPECT_TRUE(Is(journal_.Load(kClient, kJob).error(), kErrJournalInvalidRecord));
}

TEST_F(JournalTest, MissingReceiptAndMissingIdentity) {
  // A receipt that does not exist is an ordinary answer, an empty optional, and not an error.
  // Missing ids, or a journal without a directory, are errors.
  auto r = journal_.Load(kClient, kJob);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(Is(journal_.Load("", kJob).error(), kErrJournalMissingIdentity));
  EXPECT_TRUE(Is(journal_.Load(kClient, "").error(), kErrJournalMissingIdentity));
  DownloadJournal no_dir("");
  EXPECT_EQ(no_dir.Load(kClient, kJob).error().message(), "download_journal_missing_identity");
  EXPECT_EQ(no_dir.BeginAttempt(kClient, kJob, kFP, target_, "a").message(),
            "download_journal_missing_identity");
}

TEST_F(JournalTest, WriteValidatesAndFailureKeepsPreviousFile) {
  begin("a1");
  const std::string before = fileText(receiptPath());
  DownloadReceipt r = load();
  // Each change breaks one required field of a receipt that was valid, and Write must refuse it
  // before the file on disk is touched.
  for (auto mutate : std::vector<std::function<void(DownloadReceipt&)>>{
           [](DownloadReceipt& x) { x.Version = 2; },
           [](DownloadReceipt& x) { x.InstructionSHA256.clear(); },
           [](DownloadReceipt& x) { x.TargetPath.clear(); }}) {
    DownloadReceipt bad = r;
    mutate(bad);
    EXPECT_TRUE(Is(journal_.Write(bad), kErrJournalInvalidRecord));
  }
  EXPECT_EQ(fileText(receiptPath()), before);

  // A rename that fails (a directory in the receipt's place) leaves no temporary file behind.
  DownloadReceipt other = r;
  other.JobID = "job-2";
  // A regular file cannot be renamed over a directory, so this makes the final step of the write
  // fail.
  fs::create_directories(receiptPath(kClient, "job-2") + "/blocker");
  Error err = journal_.Write(other);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("rename ", 0), 0u) << err.message();
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_NE(e.path().filename().string().rfind(".receipt-", 0), 0u) << e.path();
  }
}

// Beginning an attempt closes the one before it if that is still open, and the list is cut from
// the front so that the newest 32 remain.
TEST_F(JournalTest, BeginAttemptRecordsInterruptionsAndKeepsThirtyTwo) {
  EXPECT_TRUE(Is(journal_.BeginAttempt(kClient, kJob, kFP, target_, ""), kErrAttemptMissingID));
  begin("a1");
  advance(std::chrono::seconds(10));
  begin("a2");
  DownloadReceipt r = load();
  ASSERT_EQ(r.Attempts.size(), 2u);
  EXPECT_EQ(r.Attempts[0].Result, "INTERRUPTED");
  EXPECT_EQ(r.Attempts[0].ErrorCode, "client_interrupted");
  // The interrupted attempt ends at the moment the next one begins, ten seconds after its own
  // start. Its report state stays empty because no outcome was reported for it.
  EXPECT_EQ(r.Attempts[0].FinishedAt, clock_.Now());
  EXPECT_EQ(r.Attempts[0].ReportState, "");
  EXPECT_FALSE(r.Attempts[1].FinishedAt);
  EXPECT_EQ(r.UpdatedAt, clock_.Now());

  // The same attempt id again changes nothing at all.
  const std::string before = fileText(receiptPath());
  // With the clock moved on, even a rewrite that only refreshed updated_at would change the text.
  // The id a1 is checked as well, so a repeated id counts wherever it stands in the list and not
  // just at its end.
  advance(std::chrono::seconds(10));
  begin("a2");
  begin("a1");
  EXPECT_EQ(fileText(receiptPath()), before);

  // This adds 31 attempts to the two already there, 33 in all, so exactly one, a1, falls off the
  // front.
  for (int i = 3; i <= 33; ++i) begin("a" + std::to_string(i));
  r = load();
  ASSERT_EQ(r.Attempts.size(), 32u);
  EXPECT_EQ(r.Attempts.front().AttemptID, "a2");
  EXPECT_EQ(r.Attempts.back().AttemptID, "a33");
  EXPECT_EQ(r.Attempts.front().Result, "INTERRUPTED");
}

TEST_F(JournalTest, BeginAttemptTrimsOversizedHistoryAndKeepsCompletedPhase) {
  begin("a1");
  DownloadReceipt r = load();
  r.Phase = kPhaseTransferred;
  r.Attempts.clear();
  // With the new attempt there are 41, and the newest 32 are old9 to old39 (31 of them) plus new.
  // The phase stays transferred: a fresh attempt does not send a completed download back to
  // downloading.
  for (int i = 0; i < 40; ++i) r.Attempts.push_back({"old" + std::to_string(i), clock_.Now()});
  ASSERT_FALSE(journal_.Write(r));
  begin("new");
  r = load();
  EXPECT_EQ(r.Phase, kPhaseTransferred);
  ASSERT_EQ(r.Attempts.size(), 32u);
  EXPECT_EQ(r.Attempts.front().AttemptID, "old9");
  EXPECT_EQ(r.Attempts.back().AttemptID, "new");
}

TEST_F(JournalTest, SourceChangeAllowance) {
  // One receipt state and one BeginAttempt call with another fingerprint. It is accepted when
  // allow is set, the target is the same, the phase is still downloading, and the last attempt is
  // finished, acknowledged and ended in NOT_FOUND_YET, FAILED or RETRYABLE_ERROR. Each refused row
  // breaks one of these conditions, except the open attempt, which has neither result nor report
  // state.
  struct Case {
    std::string name;
    std::string phase;
    bool finished;
    std::string result;
    std::string report;
    bool allow;
    bool same_target;
    bool accepted;
  };
  std::vector<Case> cases = {
      {"not found yet", kPhaseDownloading, true, "NOT_FOUND_YET", "acknowledged", true, true, true},
      {"failed", kPhaseDownloading, true, "FAILED", "acknowledged", true, true, true},
      {"retryable", kPhaseDownloading, true, "RETRYABLE_ERROR", "acknowledged", true, true, true},
      {"not allowed", kPhaseDownloading, true, "NOT_FOUND_YET", "acknowledged", false, true, false},
      {"success", kPhaseDownloading, true, "SUCCESS", "acknowledged", true, true, false},
      {"interrupted", kPhaseDownloading, true, "INTERRUPTED", "acknowledged", true, true, false},
      {"pending", kPhaseDownloading, true, "RETRYABLE_ERROR", "pending", true, true, false},
      {"lease lost", kPhaseDownloading, true, "RETRYABLE_ERROR", "lease_lost", true, true, false},
      {"still open", kPhaseDownloading, false, "", "", true, true, false},
      {"transferred", kPhaseTransferred, true, "FAILED", "acknowledged", true, true, false},
      {"other target", kPhaseDownloading, true, "FAILED", "acknowledged", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(receiptPath().c_str());
    // The previous row's receipt has to be gone by now: an accepted row leaves the other
    // fingerprint in it, and beginning with kFP would then be refused as a changed source.
    begin("a1");
    DownloadReceipt r = load();
    r.Phase = c.phase;
    if (c.finished) r.Attempts[0].FinishedAt = clock_.Now();
    r.Attempts[0].Result = c.result;
    r.Attempts[0].ReportState = c.report;
    // Written directly, so that a row can combine phase, result and report state freely without
    // going through the calls that normally set them.
    ASSERT_FALSE(journal_.Write(r));
    const std::string before = fileText(receiptPath());
    std::string target = c.same_target ? target_ : target_ + ".other";
    Error err = journal_.BeginAttempt(kClient, kJob, kOtherFP, target, "a2", c.allow);
    if (c.accepted) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(load().InstructionSHA256, kOtherFP);
      EXPECT_EQ(load().Attempts.back().AttemptID, "a2");
    } else {
      EXPECT_EQ(err.message(), "download_journal_source_changed");
      EXPECT_EQ(fileText(receiptPath()), before);
    }
  }
  // A different target path is refused even with the same fingerprint.
  EXPECT_TRUE(Is(journal_.BeginAttempt(kClient, kJob, kOtherFP, "/elsewhere", "a3", true),
                 kErrJournalSourceChanged));
}

TEST_F(JournalTest, SetReportStateRecordsOutcomeAndLastCallWins) {
  // No receipt exists at this point, yet these calls fail while the valid state below does not, so
  // the state is checked whether or not there is a receipt. Upper case is refused too.
  for (const char* bad : {"", "ACKNOWLEDGED", "done"}) {
    EXPECT_TRUE(Is(journal_.SetReportState(kClient, kJob, "a1", "FAILED", "x", bad),
                   kErrInvalidReportState))
        << bad;
  }
  // No receipt: nothing happens, nothing is created.
  EXPECT_FALSE(journal_.SetReportState(kClient, kJob, "a1", "FAILED", "x", "pending"));
  EXPECT_FALSE(fs::exists(receiptPath()));

  begin("a1");
  const std::string before = fileText(receiptPath());
  // Moves the time so that an unwanted rewrite for the unknown attempt id would show up in
  // updated_at.
  advance(std::chrono::seconds(1));
  EXPECT_FALSE(journal_.SetReportState(kClient, kJob, "unknown", "FAILED", "x", "pending"));
  EXPECT_EQ(fileText(receiptPath()), before);

  ASSERT_FALSE(journal_.SetReportState(kClient, kJob, "a1", "RETRYABLE_ERROR",
                                       "download_size_mismatch: received=1 actual=2", "pending"));
  DownloadAttempt a = load().Attempts[0];
  EXPECT_EQ(a.Result, "RETRYABLE_ERROR");
  EXPECT_EQ(a.ErrorCode, "download_size_mismatch");
  EXPECT_EQ(a.ReportState, "pending");
  EXPECT_EQ(a.FinishedAt, clock_.Now());
  advance(std::chrono::seconds(1));
  // A second report replaces the first completely: the empty error code clears the old one, and
  // the finishing time moves on by a second.
  ASSERT_FALSE(journal_.SetReportState(kClient, kJob, "a1", "SUCCESS", "", "acknowledged"));
  a = load().Attempts[0];
  EXPECT_EQ(a.Result, "SUCCESS");
  EXPECT_EQ(a.ErrorCode, "");
  EXPECT_EQ(a.ReportState, "acknowledged");
  EXPECT_EQ(a.FinishedAt, clock_.Now());
  EXPECT_EQ(load().UpdatedAt, clock_.Now());
}

TEST_F(JournalTest, MarkTransferredChecksReceiptAndCompletion) {
  const std::string sha(64, 'b');
  // No receipt, another fingerprint and another target share one error; size and digest faults
  // have their own.
  EXPECT_TRUE(Is(journal_.MarkTransferred(kClient, kJob, kFP, target_, 10, sha),
                 kErrJournalMissingOrChanged));
  begin("a1");
  EXPECT_TRUE(Is(journal_.MarkTransferred(kClient, kJob, kOtherFP, target_, 10, sha),
                 kErrJournalMissingOrChanged));
  EXPECT_TRUE(Is(journal_.MarkTransferred(kClient, kJob, kFP, target_ + "x", 10, sha),
                 kErrJournalMissingOrChanged));
  EXPECT_EQ(journal_.MarkTransferred(kClient, kJob, kFP, target_, 0, sha).message(),
            "download_journal_invalid_completion");
  EXPECT_TRUE(Is(journal_.MarkTransferred(kClient, kJob, kFP, target_, -5, sha),
                 kErrJournalInvalidCompletion));
  // Dropping one character leaves 63, one short of a SHA-256 digest in hex.
  EXPECT_TRUE(Is(journal_.MarkTransferred(kClient, kJob, kFP, target_, 10, sha.substr(1)),
                 kErrJournalInvalidCompletion));
  // None of the refused calls may have moved the phase.
  EXPECT_EQ(load().Phase, kPhaseDownloading);
  advance(std::chrono::seconds(3));
  ASSERT_FALSE(journal_.MarkTransferred(kClient, kJob, kFP, target_, 10, sha));
  DownloadReceipt r = load();
  EXPECT_EQ(r.Phase, kPhaseTransferred);
  EXPECT_EQ(r.Bytes, 10);
  EXPECT_EQ(r.SHA256, sha);
  EXPECT_EQ(r.UpdatedAt, clock_.Now());
}

// Starts each test from a transferred receipt whose 11 bytes and digest match the file on disk.
// The size and hash given to MarkTransferred must agree with the text written just before, or
// verification would fail from the start.
class VerifyTest : public JournalTest {
 protected:
  void SetUp() override {
    tmp_.WriteFile("downloads/movie.mkv", "hello world");
    begin("a1");
    ASSERT_FALSE(
        journal_.MarkTransferred(kClient, kJob, kFP, target_, 11, Sha256Hex("hello world")));
  }
  // Fixes the fingerprint and target to the ones in the receipt, so a test varies the receipt, the
  // file or the context.
  Result<bool> verify(const DownloadReceipt& r, const Context& ctx = Context::Background()) {
    return journal_.VerifyCompleted(ctx, r, kFP, target_);
  }
};

TEST_F(VerifyTest, TransferredFileMustStillMatch) {
  DownloadReceipt r = load();
  ASSERT_TRUE(verify(r).ok());
  EXPECT_TRUE(*verify(r));

  EXPECT_TRUE(Is(journal_.VerifyCompleted(Context::Background(), r, kOtherFP, target_).error(),
                 kErrJournalSourceChanged));
  EXPECT_TRUE(Is(journal_.VerifyCompleted(Context::Background(), r, kFP, "/x").error(),
                 kErrJournalSourceChanged));

  // An unfinished download is a plain false, not an error, even though a matching file is present.
  DownloadReceipt downloading = r;
  downloading.Phase = kPhaseDownloading;
  ASSERT_TRUE(verify(downloading).ok());
  EXPECT_FALSE(*verify(downloading));

  DownloadReceipt no_bytes = r;
  no_bytes.Bytes = 0;
  EXPECT_TRUE(Is(verify(no_bytes).error(), kErrJournalInvalidCompletion));

  // Both texts have 11 bytes, so the size cannot reveal the change and the content has to be
  // hashed. The next text has 12 bytes and differs in size as well.
  tmp_.WriteFile("downloads/movie.mkv", "hello World");  // same size, other bytes
  EXPECT_EQ(verify(r).error().message(), "download_journal_file_changed");
  tmp_.WriteFile("downloads/movie.mkv", "hello world!");
  EXPECT_TRUE(Is(verify(r).error(), kErrJournalFileChanged));

  // The 12-byte file is still there, so the cancellation is reported ahead of the mismatch. The
  // message gets a prefix, but Is must still find the cause inside it.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Error err = verify(r, ctx).error();
  EXPECT_EQ(err.message(), "download_journal_file_invalid: context canceled");
  EXPECT_TRUE(Is(err, kErrCanceled));

  ::unlink(target_.c_str());
  err = verify(r).error();
  EXPECT_EQ(err.message(),
            "download_journal_file_invalid: lstat " + target_ + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(err));

  // The link leads to a file with exactly the right content and is refused all the same, because
  // the target itself must be a regular file.
  fs::create_symlink(tmp_.Join("elsewhere"), target_);
  tmp_.WriteFile("elsewhere", "hello world");
  err = verify(r).error();
  EXPECT_EQ(err.message(), "download_journal_file_invalid: download_target_not_regular_file");
}

TEST_F(VerifyTest, PostprocessedNeedsItsDestination) {
  const std::string dest_dir = tmp_.Join("downloads/movie");
  fs::create_directories(dest_dir);
  ASSERT_FALSE(
      journal_.MarkPostProcessed(kClient, kJob, target_, Sha256Hex("hello world"), dest_dir));
  DownloadReceipt r = load();
  EXPECT_EQ(r.Phase, kPhasePostprocessed);
  // The kind is not passed in; MarkPostProcessed takes it from what it finds at the destination.
  EXPECT_EQ(r.ArchiveDestinationKind, "directory");
  EXPECT_TRUE(*verify(r));  // archive still there and unchanged

  // Again 11 bytes, so the digest gives it away. While the archive exists it must match, even
  // after post-processing; once it is deleted, the destination alone counts.
  tmp_.WriteFile("downloads/movie.mkv", "changed!!!!");
  EXPECT_TRUE(Is(verify(r).error(), kErrJournalFileChanged));
  ::unlink(target_.c_str());
  EXPECT_TRUE(*verify(r));  // archive deleted after extraction: the destination proves it

  struct Case {
    std::string name;
    std::function<void(DownloadReceipt&)> change;
  };
  // The archive is gone by now, so nothing but the destination can prove completion, and each row
  // spoils it in one way: path, kind or file type.
  std::vector<Case> cases = {
      {"destination gone", [&](DownloadReceipt& x) { x.ArchiveDestination = dest_dir + "-x"; }},
      {"destination empty", [](DownloadReceipt& x) { x.ArchiveDestination.clear(); }},
      {"file kind but a directory", [](DownloadReceipt& x) { x.ArchiveDestinationKind = "file"; }},
      {"destination is a link",
       [&](DownloadReceipt& x) {
         fs::create_directory_symlink(dest_dir, dest_dir + "-link");
         x.ArchiveDestination = dest_dir + "-link";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadReceipt bad = r;
    c.change(bad);
    EXPECT_EQ(verify(bad).error().message(), "download_postprocessed_destination_missing");
  }
  tmp_.WriteFile("downloads/single.txt", "x");
  DownloadReceipt file_dest = r;
  file_dest.ArchiveDestination = tmp_.Join("downloads/single.txt");
  // The copied receipt still says "directory", which does not fit a file; correcting the kind is
  // enough to make it pass.
  EXPECT_TRUE(Is(verify(file_dest).error(), kErrPostprocessedDestinationMissing));
  file_dest.ArchiveDestinationKind = "file";
  EXPECT_TRUE(*verify(file_dest));
}

TEST_F(VerifyTest, MarkPostProcessedRefusesMismatchesAndBadDestinations) {
  const std::string sha = Sha256Hex("hello world");
  const std::string dest = tmp_.Join("downloads/out");
  fs::create_directories(dest);
  // A job without a receipt gives the same error as a wrong target or a wrong digest.
  EXPECT_TRUE(Is(journal_.MarkPostProcessed(kClient, "job-2", target_, sha, dest),
                 kErrArchiveReceiptMismatch));
  EXPECT_TRUE(Is(journal_.MarkPostProcessed(kClient, kJob, target_ + "x", sha, dest),
                 kErrArchiveReceiptMismatch));
  EXPECT_EQ(
      journal_.MarkPostProcessed(kClient, kJob, target_, std::string(64, '0'), dest).message(),
      "download_journal_archive_receipt_mismatch");

  // The link points to a valid directory, and a fifo exists but is neither file nor directory:
  // existing is not enough, and links are not followed.
  fs::create_symlink(dest, tmp_.Join("downloads/link"));
  ASSERT_EQ(::mkfifo(tmp_.Join("downloads/fifo").c_str(), 0600), 0);
  for (const std::string& bad :
       {tmp_.Join("downloads/missing"), tmp_.Join("downloads/link"), tmp_.Join("downloads/fifo")}) {
    EXPECT_EQ(journal_.MarkPostProcessed(kClient, kJob, target_, sha, bad).message(),
              "download_journal_archive_destination_missing")
        << bad;
  }
  EXPECT_EQ(load().Phase, kPhaseTransferred);

  tmp_.WriteFile("downloads/out.txt", "x");
  ASSERT_FALSE(
      journal_.MarkPostProcessed(kClient, kJob, target_, sha, tmp_.Join("downloads/out.txt")));
  EXPECT_EQ(load().ArchiveDestinationKind, "file");
  // Applying it again to a post-processed receipt is allowed.
  ASSERT_FALSE(journal_.MarkPostProcessed(kClient, kJob, target_, sha, dest));
  EXPECT_EQ(load().ArchiveDestination, dest);

  // A receipt that never finished downloading cannot be post-processed.
  ASSERT_FALSE(journal_.BeginAttempt(kClient, "job-3", kFP, target_, "a1"));
  // The empty digest equals the one in a receipt that was never transferred, so the comparison
  // alone would let this through; the phase has to stop it.
  EXPECT_TRUE(Is(journal_.MarkPostProcessed(kClient, "job-3", target_, "", dest),
                 kErrArchiveReceiptMismatch));
}

TEST_F(JournalTest, ForgetOnlySettledAcknowledgedSuccess) {
  // Separates "not removed" from an error: a refusal is a successful call that returns false, and
  // an error fails the test.
  auto forget = [&](bool settled) {
    auto r = journal_.ForgetAcknowledgedSuccess(kClient, kJob, settled);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() && *r;
  };
  EXPECT_FALSE(forget(true));  // no receipt
  begin("a1");
  ASSERT_FALSE(journal_.SetReportState(kClient, kJob, "a1", "SUCCESS", "", "acknowledged"));
  EXPECT_FALSE(forget(true));  // still downloading
  // kFP serves as a digest of the right length. The target file is never created, so neither this
  // call nor forgetting depends on it.
  ASSERT_FALSE(journal_.MarkTransferred(kClient, kJob, kFP, target_, 1, kFP));
  begin("a2");
  ASSERT_FALSE(journal_.SetReportState(kClient, kJob, "a2", "SUCCESS", "", "pending"));
  // a1 was acknowledged earlier and has to go back to pending, or it would still count as an
  // acknowledged success.
  ASSERT_FALSE(journal_.SetReportState(kClient, kJob, "a1", "SUCCESS", "", "pending"));
  EXPECT_FALSE(forget(true));  // success never acknowledged
  // a1 remains pending from here on, so one acknowledged success is enough for the receipt to be
  // forgotten.
  ASSERT_FALSE(journal_.SetReportState(kClient, kJob, "a2", "SUCCESS", "", "acknowledged"));
  EXPECT_FALSE(forget(false));  // not settled
  EXPECT_TRUE(fs::exists(receiptPath()));
  EXPECT_TRUE(forget(true));
  EXPECT_FALSE(fs::exists(receiptPath()));
  EXPECT_FALSE(forget(true));
}

class PruneTest : public JournalTest {
 protected:
  // A receipt last updated `age` ago whose only attempt finished and was acknowledged.
  void settled(const std::string& job, std::chrono::hours age, const std::string& target,
               const std::string& report = "acknowledged") {
    // Both calls run at the earlier time, so updated_at ends up `age` old, and the clock returns
    // to where it was. Receipts of different ages can therefore be made in any order.
    clock_.Advance(-age);
    ASSERT_FALSE(journal_.BeginAttempt(kClient, job, kFP, target, "a1"));
    ASSERT_FALSE(journal_.SetReportState(kClient, job, "a1", "RETRYABLE_ERROR", "x", report));
    clock_.Advance(age);
  }
  PruneResult prune(const Context& ctx = Context::Background()) {
    // The cutoff is seven days (168 hours) back: receipts eight days old fall before it, those two
    // days old do not.
    return journal_.PruneOldUnfinished(ctx, kClient, clock_.Now() - std::chrono::hours(168));
  }
  bool has(const std::string& job) { return fs::exists(receiptPath(kClient, job)); }
};

TEST_F(PruneTest, RemovesOnlyAbandonedReceiptsOfThisClient) {
  // A journal directory that does not exist counts as nothing to remove, without an error.
  EXPECT_EQ(prune().Removed, 0);  // no directory yet
  EXPECT_FALSE(prune().Err);
  const auto kOld = std::chrono::hours(8 * 24);
  settled("old", kOld, tmp_.Join("d/old.bin"));
  settled("fresh", std::chrono::hours(2 * 24), tmp_.Join("d/fresh.bin"));
  settled("with-part", kOld, tmp_.Join("d/p.bin"));
  // Partial data beside the target, or just its meta file, means the download could be resumed, so
  // the old receipt is kept.
  tmp_.WriteFile("d/p.bin.part", "x");
  settled("with-meta", kOld, tmp_.Join("d/m.bin"));
  tmp_.WriteFile("d/m.bin.part.meta.json", "{}");
  settled("pending", kOld, tmp_.Join("d/q.bin"), "pending");
  clock_.Advance(-kOld);
  ASSERT_FALSE(journal_.BeginAttempt(kClient, "open", kFP, tmp_.Join("d/o.bin"), "a1"));
  clock_.Advance(kOld);
  settled("transferred", kOld, tmp_.Join("d/t.bin"));
  {
    // Write leaves updated_at alone, so this receipt is still eight days old and its phase is what
    // protects it.
    DownloadReceipt r = load("transferred");
    r.Phase = kPhaseTransferred;
    ASSERT_FALSE(journal_.Write(r));
  }
  // Another client's abandoned receipt, and this client's receipt under a wrong name.
  testing::FakeClock eight_days_ago(clock_.Now() - std::chrono::hours(8 * 24));
  // Has a clock of its own, so its receipt is old enough to go and its client id is the reason it
  // stays.
  DownloadJournal foreign(dir_, &eight_days_ago);
  ASSERT_FALSE(foreign.BeginAttempt("client-2", "old", kFP, tmp_.Join("d/f.bin"), "a1"));
  ASSERT_FALSE(foreign.SetReportState("client-2", "old", "a1", "FAILED", "", "acknowledged"));
  settled("renamed", kOld, tmp_.Join("d/r.bin"));
  // The content is still valid and old; the file stays because its name no longer matches the ids
  // inside.
  fs::rename(receiptPath(kClient, "renamed"), dir_ + "/renamed.json");
  // Entries that are not receipts at all.
  tmp_.WriteFile("download-journal/notes.txt", "x");
  // This is 1048577 bytes, one more than 1 MiB; it must be passed over without an error.
  tmp_.WriteFile("download-journal/huge.json", std::string((1 << 20) + 1, ' '));
  fs::create_directories(dir_ + "/folder.json");
  fs::create_symlink(receiptPath(kClient, "old"), dir_ + "/link.json");

  PruneResult result = prune();
  EXPECT_FALSE(result.Err);
  EXPECT_EQ(result.Removed, 1);
  EXPECT_FALSE(has("old"));
  for (const char* kept : {"fresh", "with-part", "with-meta", "pending", "open", "transferred"}) {
    EXPECT_TRUE(has(kept)) << kept;
  }
  EXPECT_TRUE(fs::exists(receiptPath("client-2", "old")));
  EXPECT_TRUE(fs::exists(dir_ + "/renamed.json"));
  EXPECT_TRUE(fs::exists(dir_ + "/huge.json"));
  // Asks for the link itself, since its target has just been pruned and exists() would follow it
  // and return false.
  EXPECT_TRUE(fs::is_symlink(dir_ + "/link.json"));

  // Once the partial files are gone the receipts are abandoned too.
  ::unlink(tmp_.Join("d/p.bin.part").c_str());
  ::unlink(tmp_.Join("d/m.bin.part.meta.json").c_str());
  result = prune();
  // Both have lost their partial files and are past the cutoff; the others are kept for reasons
  // that still hold.
  EXPECT_EQ(result.Removed, 2);
  EXPECT_FALSE(has("with-part"));
  EXPECT_FALSE(has("with-meta"));
}

TEST_F(PruneTest, StopsWhenCancelled) {
  // At 200 hours it is past the 168-hour cutoff, so the cancelled context is all that saves it.
  settled("old", std::chrono::hours(200), tmp_.Join("d/old.bin"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  PruneResult result = prune(ctx);
  EXPECT_TRUE(Is(result.Err, kErrCanceled));
  EXPECT_EQ(result.Removed, 0);
  EXPECT_TRUE(has("old"));
}

}  // namespace
}  // namespace pellomira::journal
