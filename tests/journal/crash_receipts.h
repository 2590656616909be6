// The receipts the crash writer produces: version n of job k is fully determined by (k, n), so
// a reader can tell a complete version from a torn one byte for byte.
#pragma once

#include <algorithm>
#include <string>

#include "base/sha256.h"
#include "journal/receipt.h"

namespace pellomira::journal::crashtest {

inline constexpr int kJobs = 4;
inline constexpr const char* kClientID = "crash-client";

inline std::string JobID(int k) { return "crash-job-" + std::to_string(k); }

inline SysTime At(int64_t seconds, int64_t nanos = 0) {
  return SysTime(std::chrono::seconds(1700000000 + seconds)) + std::chrono::nanoseconds(nanos);
}

// Version `n` (>= 1) of job `k`: attempts a-first..a-n, the newest still open.
inline DownloadReceipt MakeReceipt(int k, int64_t n) {
  static const char* kPhases[] = {kPhaseDownloading, kPhaseTransferred, kPhasePostprocessed};
  DownloadReceipt r;
  r.Version = kReceiptVersion;
  r.ClientID = kClientID;
  r.JobID = JobID(k);
  r.InstructionSHA256 = Sha256Hex("instruction-" + std::to_string(k));
  r.TargetPath = "/downloads/" + std::string(200, static_cast<char>('a' + k)) + ".bin";
  r.Phase = kPhases[n % 3];
  r.Bytes = n * 1000;
  r.SHA256 = Sha256Hex(std::to_string(n));
  r.UpdatedAt = At(n, n % 1000);
  // One to eight attempts: receipts of different lengths, small enough to write quickly.
  int64_t first = std::max<int64_t>(1, n - n % 8);
  for (int64_t m = first; m <= n; ++m) {
    DownloadAttempt a;
    a.AttemptID = "a-" + std::to_string(m);
    a.StartedAt = At(m);
    if (m < n) {
      a.FinishedAt = At(m, 500000000);
      a.Result = "RETRYABLE_ERROR";
      a.ErrorCode = "download_stalled";
      a.ReportState = kReportAcknowledged;
    }
    r.Attempts.push_back(a);
  }
  return r;
}

// The version a receipt claims to be (its newest attempt id), or 0.
inline int64_t VersionOf(const DownloadReceipt& r) {
  if (r.Attempts.empty()) return 0;
  const std::string& id = r.Attempts.back().AttemptID;
  if (id.rfind("a-", 0) != 0) return 0;
  return std::stoll(id.substr(2));
}

}  // namespace pellomira::journal::crashtest
