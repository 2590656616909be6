/*
 * Works through stored extraction records one at a time, each passing from queued through
 * extracting to completed or failed. ProcessOne takes a due record, has Work extract and publish
 * it, lets Settle store the outcome and then has Finish remove originals and staging. The mutex
 * guards the reading and writing of records and is not held during extraction or deletion. Each
 * stage is saved before the next begins, so an interrupted record can be picked up from its stored
 * state.
 */
#include "archive/queue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "archive/digest.h"
#include "archive/errors.h"
#include "archive/extract.h"
#include "archive/names.h"
#include "archive/publish.h"
#include "archive/volume.h"
#include "base/clock.h"
#include "base/disk_space.h"
#include "base/files.h"
#include "base/log.h"

namespace pellomira::archive {
namespace {

constexpr int kHistoryMax = 100;
constexpr auto kProgressSaveEvery = std::chrono::seconds(2);
constexpr Duration kCleanupRetryFirst = std::chrono::seconds(30);
constexpr Duration kCleanupRetryMax = std::chrono::hours(1);
constexpr Duration kSpaceRetryFirst = std::chrono::seconds(30);
constexpr Duration kSpaceRetryMax = std::chrono::minutes(10);

// Depths 0 to 3 are valid, both ends included.
Error validateDepth(int depth) { return depth < 0 || depth > 3 ? kErrNestedDepthInvalid : Error{}; }

bool ours(const Item& item, const std::string& client_id, bool only_planned) {
  return item.ClientID == client_id && (!only_planned || item.PolicySnapshot);
}

// A record still marked as extracting was left by a run that did not settle it, so it needs
// extraction just like a queued one.
bool needsExtraction(const Item& item) {
  return item.Status == QueueStatus::kQueued || item.Status == QueueStatus::kExtracting;
}

bool extractionDue(const Item& item, SysTime now) {
  return needsExtraction(item) && (!item.SpaceRetryAt || *item.SpaceRetryAt <= now);
}

// A completed record is still due while its originals await deletion or its staging directory is
// recorded. A failed clean-up holds it back until its retry time.
bool finishDue(const Item& item, SysTime now) {
  return item.Status == QueueStatus::kCompleted &&
         (item.CleanupPending || !item.StagingDir.empty()) &&
         (!item.CleanupRetryAt || *item.CleanupRetryAt <= now);
}

Item newItem(const Filing& filing, SysTime now) {
  Item item;
  item.ClientID = filing.ClientID;
  item.JobID = filing.JobID;
  item.Source = filing.Source;
  item.SHA256 = filing.SHA256;
  item.Status = QueueStatus::kQueued;
  item.UpdatedAt = now;
  return item;
}

// Records stored without a layout count as "separate".
std::string effectiveLayout(const Item& item) {
  return item.Layout.empty() ? "separate" : item.Layout;
}

Error removeTree(const std::string& dir) {
  // remove_all does not treat a missing directory as an error, so a repeated removal succeeds.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return Errorf("remove {}: {}", dir, ErrnoText(ec.value()));
  return {};
}

// The extraction marker goes first: a staging directory whose removal is interrupted must not
// still look like a finished extraction of the archive, to a user or to the engine.
Error removeStaging(const std::string& dir) {
  const std::string marker = JoinPath(dir, std::string(kMarkerName));
  // A missing marker is fine: an earlier, interrupted removal may already have deleted it.
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return Errno("remove", marker);
  }
  return removeTree(dir);
}

}  // namespace

// The progress of one record's work: kept in memory, saved on a phase change or every 2 s.
struct Queue::WorkProgress {
  Queue& queue;
  Item& item;
  std::string saved_phase;
  Clock::time_point saved_at{};

  // The record in memory changes with every report, while writing it to disk is limited by phase
  // and time.
  void Report(std::string_view phase, int64_t done, int64_t total) {
    item.Phase = std::string(phase);
    item.ProgressBytes = done;
    item.ProgressTotalBytes = total;
    if (item.Phase == saved_phase && SystemClock().Monotonic() - saved_at < kProgressSaveEvery)
      return;
    // Time and phase are noted before the save, so a failing save is not tried again at every
    // report.
    saved_at = SystemClock().Monotonic();
    saved_phase = item.Phase;
    // A failed save only skips the log line; the extraction goes on.
    if (queue.SaveLocked(item)) return;
    // Guards the division below when the total is zero or not known.
    if (total <= 0) return;
    int64_t percent = done * 100 / total;
    std::string name = BaseName(item.Source);
    if (phase == "extracting") {
      Logf("archive extraction: {} {}/{} bytes ({}%)", name, done, total, percent);
    } else if (phase == "publishing") {
      Logf("archive extraction: {} {}/{} bytes ({}%), publishing", name, done, total, percent);
    }
  }
};

// Doubles from 30 seconds: the first wait is 30 s, the third 120 s, the fifth 480 s. The sixth
// would be 960 s and is cut to 10 minutes. The loop stops once the cap is reached, so a large
// count cannot overflow the delay.
Duration SpaceRetryDelay(int64_t waits) {
  Duration delay = kSpaceRetryFirst;
  for (int64_t i = 1; i < waits && delay < kSpaceRetryMax; ++i) delay *= 2;
  return std::min(delay, kSpaceRetryMax);
}

// Same doubling with a cap of one hour: the seventh failure waits 1920 s, the eighth 3600 s
// instead of 3840 s.
Duration CleanupRetryDelay(int64_t failures) {
  Duration delay = kCleanupRetryFirst;
  for (int64_t i = 1; i < failures && delay < kCleanupRetryMax; ++i) delay *= 2;
  return std::min(delay, kCleanupRetryMax);
}

SysTime Queue::Now() const { return (Time ? *Time : SystemClock()).Now(); }

// Takes the mutex itself, so it is for callers that do not hold it. Methods that already do, such
// as Take and Retry, call Save directly.
Error Queue::SaveLocked(Item& item) {
  std::lock_guard lock(mu_);
  item.UpdatedAt = Now();
  return Save(item);
}

// Filing the same job twice succeeds and leaves the stored record alone, whatever its status. A
// filing that differs in source, digest or policy is refused and does not overwrite the record.
Error Queue::Enqueue(const Filing& filing) {
  if (!filing.Snapshot) return EnqueueUnplanned(filing);
  const Policy& policy = *filing.Snapshot;
  auto layout = ValidatePolicy(policy);
  if (!layout.ok()) return layout.error();
  if (Error err = validateDepth(filing.NestedDepth)) return err;
  // 64 is the length of a SHA-256 digest in hexadecimal; only the length is checked here.
  if (!Supported(filing.Source) || filing.SHA256.size() != 64) return kErrQueueInvalidSource;
  std::lock_guard lock(mu_);
  auto path = RecordPath(filing.ClientID, filing.JobID);
  if (!path.ok()) return path.error();
  auto existing = Load(*path);
  if (!existing.ok()) return existing.error();
  if (const auto& item = *existing) {
    if (item->Source != filing.Source || item->SHA256 != filing.SHA256) {
      return kErrQueueSourceChanged;
    }
    // A record stored without a snapshot is a mismatch even if its values happen to agree, because
    // its policy was not fixed when it was filed.
    if (!item->PolicySnapshot || effectiveLayout(*item) != *layout ||
        item->DeleteOriginal != policy.DeleteOriginal || item->NestedDepth != filing.NestedDepth) {
      return kErrQueuePolicyChanged;
    }
    return {};
  }
  Item item = newItem(filing, Now());
  item.Layout = *layout;
  item.DeleteOriginal = policy.DeleteOriginal;
  item.NestedDepth = filing.NestedDepth;
  item.PolicySnapshot = true;
  return Save(item);
}

// Stores no policy: layout and deletion stay at their defaults until Take fills them in from the
// caller's fallback. A repeated filing is therefore compared by source and digest only.
Error Queue::EnqueueUnplanned(const Filing& filing) {
  if (!Supported(filing.Source)) return kErrFormatUnsupported;
  if (filing.SHA256.size() != 64) return kErrQueueDigestMissing;
  std::lock_guard lock(mu_);
  auto path = RecordPath(filing.ClientID, filing.JobID);
  if (!path.ok()) return path.error();
  auto existing = Load(*path);
  if (!existing.ok()) return existing.error();
  if (const auto& item = *existing) {
    bool same = item->Source == filing.Source && item->SHA256 == filing.SHA256;
    return same ? Error{} : kErrQueueSourceChanged;
  }
  return Save(newItem(filing, Now()));
}

// Extraction goes before clean-up: the first due extraction in list order wins, and a due clean-up
// is returned only if there is none. The caller tells them apart by the status, and an empty
// result means that nothing is due.
Result<std::optional<Item>> Queue::Take(const std::string& client_id, int& nested_depth,
                                        const std::string& layout, const Policy& policy) {
  std::lock_guard lock(mu_);
  auto paths = List();
  if (!paths.ok()) return paths.error();
  const SysTime at = Now();
  std::optional<Item> due_finish;
  std::optional<Item> extraction;
  for (const std::string& path : *paths) {
    auto loaded = Load(path);
    // A record that cannot be loaded is passed over, so it does not block the others.
    if (!loaded.ok() || !*loaded || !ours(**loaded, client_id, OnlyPlanned)) continue;
    if (extractionDue(**loaded, at)) {
      extraction = std::move(*loaded);
      break;
    }
    if (!due_finish && finishDue(**loaded, at)) due_finish = std::move(*loaded);
  }
  if (!extraction) return due_finish;
  Item& item = *extraction;
  // A snapshot overrides the caller's depth. A record without one takes the fallback policy only
  // while queued; if it was left extracting it keeps the policy of its first attempt, even if the
  // fallback has changed since.
  if (item.PolicySnapshot) {
    nested_depth = static_cast<int>(item.NestedDepth);
  } else if (item.Status == QueueStatus::kQueued) {
    item.Layout = layout;
    item.DeleteOriginal = policy.DeleteOriginal;
  }
  item.Status = QueueStatus::kExtracting;
  item.Phase = "verifying";
  item.ProgressBytes = 0;
  item.ProgressTotalBytes = 0;
  item.UpdatedAt = at;
  // The new status is on disk before work starts, so a crash leaves a record that is taken again.
  if (Error err = Save(item)) return err;
  return extraction;
}

// The flag in the result tells whether a record was taken, the error how it went. False without an
// error means there was nothing to do.
ProcessResult Queue::ProcessOne(const Context& ctx, const std::string& client_id,
                                const ProcessOptions& options) {
  auto layout = ValidatePolicy(options.Fallback);
  if (!layout.ok()) return {false, layout.error()};
  int nested_depth = options.NestedDepth;
  if (Error err = validateDepth(nested_depth)) return {false, err};
  auto taken = Take(client_id, nested_depth, *layout, options.Fallback);
  if (!taken.ok()) return {false, taken.error()};
  if (!*taken) return {false, {}};
  Item& item = **taken;
  // A completed record comes from Take only for its outstanding clean-up, so the extraction is
  // skipped.
  if (item.Status == QueueStatus::kCompleted) return {true, FinishOrBackOff(ctx, item)};

  Error work_err = Work(ctx, item, options.Bounds, nested_depth);
  // Whatever a stop made the work fail with, the record is taken up again.
  if (work_err && ctx.Done()) work_err = ctx.Err();
  // If the outcome cannot be stored, that error takes the place of the work's own.
  if (Error err = Settle(item, work_err)) return {true, err};
  if (work_err) return {true, work_err};
  if (Error err = FinishOrBackOff(ctx, item)) return {true, err};
  Logf("archive extraction finished: {} -> {}", BaseName(item.Source), item.Destination);
  return {true, {}};
}

// Fills in the record in memory and leaves the final status to Settle. The digest is checked
// before extraction, so a source that changed after filing is not unpacked.
Error Queue::Work(const Context& ctx, Item& item, Limits limits, int nested_depth) {
  struct stat st {};
  if (::lstat(item.Source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return kErrSourceNotRegular;
  }
  auto digest = FileDigest(ctx, item.Source);
  if (!digest.ok()) return digest.error();
  if (*digest != item.SHA256) return kErrSourceChanged;

  // Starting from the present phase and time means that the first report in the same phase does
  // not cause another save.
  WorkProgress progress{*this, item, item.Phase, SystemClock().Monotonic()};
  auto report = [&](std::string_view phase, int64_t done, int64_t total) {
    progress.Report(phase, done, total);
  };
  limits.DiskReserveBytes = DiskReserve;
  auto extraction =
      ExtractVerifiedNestedProgress(ctx, item.Source, item.SHA256, limits, nested_depth, report);
  if (!extraction.ok()) return extraction.error();
  report("publishing", item.ProgressBytes, item.ProgressTotalBytes);

  // For "same" the extraction is only staging: its path is recorded so that Finish can verify
  // against it and then delete it. Otherwise the extraction itself is the result and must not be
  // listed as staging.
  if (effectiveLayout(item) == "same") {
    auto published = PublishSameDirectory(ctx, item.Source, *extraction);
    if (!published.ok()) return published.error();
    item.Destination = *published;
    item.StagingDir = *extraction;
  } else {
    item.Destination = *extraction;
  }
  if (!item.DeleteOriginal) return {};
  // Records which files may be deleted, with their digests, and a signature over the volumes.
  // RemoveOriginals later compares the disk with both.
  auto files = SnapshotCleanupFiles(ctx, item.Source, item.SHA256);
  if (!files.ok()) return files.error();
  std::vector<std::string> volumes;
  for (const CleanupFile& f : *files) volumes.push_back(f.path);
  auto signature = VolumeSignature(ctx, volumes);
  if (!signature.ok()) return signature.error();
  item.CleanupFiles = std::move(*files);
  item.VolumeSignature = *signature;
  return {};
}

// Sorts the outcome into four cases: completed, waiting for space, stopped and failed. The first
// three continue by themselves, while a failed record waits for Retry.
Error Queue::Settle(Item& item, const Error& work_err) {
  if (!work_err) {
    item.Status = QueueStatus::kCompleted;
    item.Phase = "completed";
    item.ErrorCode.clear();
    item.CleanupPending = item.DeleteOriginal;
    item.SpaceWaits = 0;
    item.SpaceRetryAt.reset();
  } else if (Is(work_err, kErrInsufficientDiskSpace) || IsDiskFull(work_err)) {
    // Freeing space is all it takes: the record is tried again by itself.
    item.Status = QueueStatus::kQueued;
    item.Phase.clear();
    item.ErrorCode = kErrInsufficientDiskSpace.message();
    // The count grows over successive waits and goes back to zero on success, so repeated
    // shortages lengthen the delay.
    item.SpaceWaits++;
    Duration wait = SpaceRetryDelay(item.SpaceWaits);
    item.SpaceRetryAt = Now() + std::chrono::duration_cast<SysTime::duration>(wait);
    Logf("archive extraction waits for disk space: {} (next try in {})", BaseName(item.Source),
         FormatDuration(wait));
  } else if (Is(work_err, kErrCanceled) || Is(work_err, kErrDeadlineExceeded)) {
    // A stop leaves neither error nor delay of its own, so the next run can take the record up
    // again.
    item.Status = QueueStatus::kQueued;
    item.Phase.clear();
    item.ErrorCode.clear();
  } else {
    item.Status = QueueStatus::kFailed;
    item.Phase = "failed";
    item.ErrorCode = CompactErrorCode(work_err);
  }
  return SaveLocked(item);
}

// A failed clean-up is retried later, so that one stuck record cannot hold up the queue; a
// stop is no failure and is simply taken up again.
Error Queue::FinishOrBackOff(const Context& ctx, Item& item) {
  Error err = Finish(ctx, item);
  if (!err || ctx.Done()) return err;
  item.CleanupFailures++;
  // The status stays completed, so Take offers the record again for clean-up once this time has
  // passed.
  item.CleanupRetryAt = Now() + std::chrono::duration_cast<SysTime::duration>(
                                    CleanupRetryDelay(item.CleanupFailures));
  item.ErrorCode = CompactErrorCode(err, "archive_cleanup_failed");
  (void)SaveLocked(item);
  return err;
}

// Originals go before staging, because RemoveOriginals needs the staged files to verify a "same"
// publication. Each part is saved when done, so a later run does not repeat it.
Error Queue::Finish(const Context& ctx, Item& item) {
  // The only directory the queue ever leaves behind; anything else in the record is not ours.
  if (!item.StagingDir.empty() && item.StagingDir != item.Source + ".extracted") {
    return kErrStagingInvalid;
  }
  auto succeeded = [](Item& done) {
    done.ErrorCode.clear();
    done.CleanupFailures = 0;
    done.CleanupRetryAt.reset();
  };
  if (item.CleanupPending) {
    if (Error err = RemoveOriginals(ctx, item)) return err;
    item.CleanupPending = false;
    item.OriginalDeleted = true;
    // Clears the traces of earlier failed attempts, so the next failure starts again with the
    // shortest delay.
    succeeded(item);
    if (Error err = SaveLocked(item)) return err;
  }
  if (!item.StagingDir.empty()) {
    if (Error err = removeStaging(item.StagingDir)) return err;
    item.StagingDir.clear();
    succeeded(item);
    if (Error err = SaveLocked(item)) return err;
  }
  return {};
}

// Deletes the originals only once the result is proven in place, every original still has its
// recorded digest and the journal has recorded the post-processing.
Error Queue::RemoveOriginals(const Context& ctx, Item& item) {
  if (effectiveLayout(item) == "same") {
    // Without the staged files there is nothing to compare the published ones with, so nothing is
    // deleted.
    if (item.StagingDir.empty()) return kErrCleanupStagingMissing;
    // The staged extraction was made from exactly the volumes now recorded for deletion.
    if (!FinishedDirectory(item.StagingDir, item.SHA256, item.VolumeSignature)) {
      return kErrSourceChanged;
    }
    if (Error err = VerifyPublishedSameDirectory(ctx, item.Source, item.StagingDir)) return err;
  } else if (!FinishedDirectory(item.Destination, item.SHA256, item.VolumeSignature)) {
    return kErrCleanupDestinationMissing;
  }
  // The callback is mandatory: without it no original is removed.
  if (!BeforeRemove) return kErrCleanupJournalUnavailable;
  // All digests are checked before the first deletion, so one changed volume keeps the whole set.
  for (const CleanupFile& f : item.CleanupFiles) {
    auto digest = FileDigest(ctx, f.path);
    // An original that is already gone was possibly deleted by an earlier run that stopped before
    // saving, so it does not count as a change.
    if (!digest.ok() && IsNotExist(digest.error())) continue;
    if (!digest.ok()) {
      // A stop during hashing must not be reported as a changed source.
      if (Error cancelled = ctx.Err()) return cancelled;
      return kErrSourceChanged;
    }
    if (*digest != f.sha256) return kErrSourceChanged;
  }
  // Extracted files are written without flushes of their own; the result is made durable
  // before the originals go, so a power loss cannot leave only a torn copy.
  if (Error err = SyncFileSystem(item.Destination)) return err;
  // Runs before the deletion, and its error prevents it. If a run stops after this point without
  // saving, the next one makes the same call again, so the callback must cope with repeats.
  if (Error err =
          BeforeRemove(item.ClientID, item.JobID, item.Source, item.SHA256, item.Destination)) {
    return err;
  }
  return CleanupOriginalFiles(ctx, item.CleanupFiles);
}

// Puts a failed record back in the queue and clears what the earlier attempt recorded, so that the
// next one starts afresh. Records in any other state are refused.
Error Queue::Retry(const std::string& client_id, const std::string& job_id) {
  std::lock_guard lock(mu_);
  auto path = RecordPath(client_id, job_id);
  if (!path.ok()) return path.error();
  auto loaded = Load(*path);
  if (!loaded.ok()) return loaded.error();
  if (!*loaded || (*loaded)->ClientID != client_id) return kErrQueueJobNotFound;
  Item& item = **loaded;
  if (item.Status != QueueStatus::kFailed) return kErrQueueNotFailed;
  item.Status = QueueStatus::kQueued;
  item.ErrorCode.clear();
  item.Destination.clear();
  item.StagingDir.clear();
  item.CleanupPending = false;
  item.CleanupFiles.clear();
  item.OriginalDeleted = false;
  item.VolumeSignature.clear();
  item.Phase.clear();
  item.ProgressBytes = 0;
  item.ProgressTotalBytes = 0;
  // Without a snapshot the policy is cleared too, and Take fills it in from the fallback valid at
  // that time. A planned record keeps the policy it was filed with.
  if (!item.PolicySnapshot) {
    item.Layout.clear();
    item.DeleteOriginal = false;
  }
  item.UpdatedAt = Now();
  return Save(item);
}

Result<std::vector<Item>> Queue::History(const std::string& client_id, int limit) {
  // Zero, negative and too large limits all mean the maximum of 100.
  if (limit <= 0 || limit > kHistoryMax) limit = kHistoryMax;
  std::vector<Item> items;
  {
    // The lock covers only the reading; sorting works on copies of the records.
    std::lock_guard lock(mu_);
    auto paths = List();
    if (!paths.ok()) return paths.error();
    for (const std::string& path : *paths) {
      auto loaded = Load(path);
      if (!loaded.ok() || !*loaded || (*loaded)->ClientID != client_id) continue;
      items.push_back(std::move(**loaded));
    }
  }
  // Newest first, so that the cut below drops the oldest records.
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.UpdatedAt > b.UpdatedAt; });
  if (items.size() > static_cast<size_t>(limit)) items.resize(static_cast<size_t>(limit));
  return items;
}

// True only when the clean-up is done as well: no deletion is pending and no staging directory is
// left. A job without a record gives false, not an error.
Result<bool> Queue::FinishedForJob(const std::string& client_id, const std::string& job_id) {
  std::lock_guard lock(mu_);
  auto path = RecordPath(client_id, job_id);
  if (!path.ok()) return path.error();
  auto loaded = Load(*path);
  if (!loaded.ok()) return loaded.error();
  const auto& item = *loaded;
  return item && item->Status == QueueStatus::kCompleted && !item->CleanupPending &&
         item->StagingDir.empty();
}

}  // namespace pellomira::archive
