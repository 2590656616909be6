// The archive queue: one small JSON record per job in a directory, worked one record at a time
// (verify the source, extract, publish, delete the originals when asked). Every step is written
// back, so a crash or a cancellation resumes where the work stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/cleanup.h"
#include "archive/limits.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace pellomira::archive {

// Where a record stands; stored as "queued", "extracting", "completed" or "failed".
enum class QueueStatus { kQueued, kExtracting, kCompleted, kFailed };

// The stored text of a status.
std::string_view StatusText(QueueStatus status);
// The status a stored text names; nullopt for any other text.
std::optional<QueueStatus> ParseQueueStatus(std::string_view text);

inline constexpr int64_t kMaxRecordBytes = 128 * 1024;
inline constexpr size_t kMaxCleanupFiles = 128;

// How one archive is published: Layout "separate" (or empty) or "same".
struct Policy {
  std::string Layout;
  bool DeleteOriginal = false;
};

// The effective layout ("separate" for empty); kErrLayoutInvalid for any other text.
Result<std::string> ValidatePolicy(const Policy& policy);

// One queue record. Serialised with the keys in declaration order; empty optional keys omitted.
struct Item {
  int64_t Version = 1;
  std::string ClientID;
  std::string JobID;
  std::string Source;
  std::string SHA256;
  QueueStatus Status = QueueStatus::kQueued;
  std::string Destination;
  std::string ErrorCode;
  SysTime UpdatedAt{};
  std::string Layout;
  bool PolicySnapshot = false;
  int64_t NestedDepth = 0;
  bool DeleteOriginal = false;
  std::string StagingDir;
  bool CleanupPending = false;
  std::vector<CleanupFile> CleanupFiles;
  bool OriginalDeleted = false;
  std::string VolumeSignature;
  std::string Phase;
  int64_t ProgressBytes = 0;
  int64_t ProgressTotalBytes = 0;
  // A clean-up that keeps failing waits longer each time; other records go ahead meanwhile.
  int64_t CleanupFailures = 0;
  std::optional<SysTime> CleanupRetryAt;
  // An extraction that did not fit waits "queued" (error_code "archive_insufficient_disk_space")
  // until this time, longer after each try; other records go ahead meanwhile.
  int64_t SpaceWaits = 0;
  std::optional<SysTime> SpaceRetryAt;

  Json ToJSON() const;
  std::string Encode() const { return WriteJson(ToJSON()); }
  // Parses the JSON form; type errors read like a typed decoder's, an unknown status gives
  // kErrQueueInvalidStatus. No other validation.
  static Result<Item> Decode(std::string_view text);
};

// The record file name of a job: hex SHA-256 of client id, a zero byte and job id, + ".json".
std::string RecordFileName(const std::string& client_id, const std::string& job_id);

// The code stored in `error_code`: the message up to its first ":", at most 100 bytes, when it
// consists of letters, digits, "-", "." and "_" only; otherwise `fallback`.
std::string CompactErrorCode(const Error& err,
                             std::string_view fallback = "archive_extraction_failed");

// How long a completed record waits after its `failures`-th failed clean-up: 30 s, doubling,
// at most one hour.
Duration CleanupRetryDelay(int64_t failures);

// How long a queued record waits after its `waits`-th extraction that did not fit: 30 s,
// doubling, at most 10 minutes.
Duration SpaceRetryDelay(int64_t waits);

// Called once before the originals of a job are deleted: (client id, job id, source, sha256,
// destination).
using BeforeRemoveFunc =
    std::function<Error(const std::string&, const std::string&, const std::string&,
                        const std::string&, const std::string&)>;

// What one filing asks for.
struct Filing {
  std::string ClientID;
  std::string JobID;
  std::string Source;
  std::string SHA256;
  // Set: the record keeps this policy and NestedDepth. Unset: the record takes the policy of
  // the processing call that works it.
  std::optional<Policy> Snapshot;
  int NestedDepth = 0;
};

// What one processing call applies.
struct ProcessOptions {
  Limits Bounds;
  int NestedDepth = 0;  // for records without a policy snapshot
  Policy Fallback;      // likewise
};

struct ProcessResult {
  bool processed = false;  // a record was taken up, whatever the outcome
  Error err;
};

class Queue {
 public:
  explicit Queue(std::string dir = {}) : Dir(std::move(dir)) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  std::string Dir;
  bool OnlyPlanned = false;       // processing skips records without a policy snapshot
  BeforeRemoveFunc BeforeRemove;  // unset: originals are never deleted
  Clock* Time = nullptr;          // the wall clock of records; unset: the system clock
  // The space left free beside an extraction (DiskReserveBytes); negative: the default reserve.
  int64_t DiskReserve = -1;

  // Files a record; filing the same job again with the same source, digest and policy is a
  // no-op. With a snapshot: kErrLayoutInvalid, kErrNestedDepthInvalid, kErrQueueInvalidSource,
  // load errors, kErrQueueSourceChanged, kErrQueuePolicyChanged, save errors. Without:
  // kErrFormatUnsupported, kErrQueueDigestMissing, load errors, kErrQueueSourceChanged, save
  // errors.
  Error Enqueue(const Filing& filing);

  // Takes the next eligible record of the client and works it to its next resting state.
  // Records that still need extraction go first; a completed record whose clean-up failed is
  // taken again only once its back-off has passed, and shows the failure in `error_code`.
  // Errors: kErrLayoutInvalid, kErrNestedDepthInvalid, load and save errors, and the work's.
  ProcessResult ProcessOne(const Context& ctx, const std::string& client_id,
                           const ProcessOptions& options = {});

  // Turns a failed record back into a queued one. kErrQueueJobNotFound, kErrQueueNotFailed.
  Error Retry(const std::string& client_id, const std::string& job_id);
  // The client's valid records, newest first; limit <= 0 or > 100 means 100.
  Result<std::vector<Item>> History(const std::string& client_id, int limit);
  // True when the job's record is completed with no clean-up and no staging directory left.
  Result<bool> FinishedForJob(const std::string& client_id, const std::string& job_id);

 private:
  struct WorkProgress;

  Result<std::string> RecordPath(const std::string& client_id, const std::string& job_id) const;
  Result<std::optional<Item>> Load(const std::string& path) const;
  Error Save(const Item& item) const;
  Result<std::vector<std::string>> List() const;
  // Under the lock: the first record that needs extraction, marked "extracting" and saved;
  // else the first completed record whose finishing is due.
  Result<std::optional<Item>> Take(const std::string& client_id, int& nested_depth,
                                   const std::string& layout, const Policy& policy);
  Error EnqueueUnplanned(const Filing& filing);
  Error Work(const Context& ctx, Item& item, Limits limits, int nested_depth);
  Error Settle(Item& item, const Error& work_err);
  Error Finish(const Context& ctx, Item& item);
  Error FinishOrBackOff(const Context& ctx, Item& item);
  SysTime Now() const;
  Error RemoveOriginals(const Context& ctx, Item& item);
  Error SaveLocked(Item& item);

  std::mutex mu_;
};

}  // namespace pellomira::archive
