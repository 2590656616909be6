// Fills a journal directory for the history figures of run.sh: N receipts of one client (as a
// busy client leaves them: failures, unfinished attempts) and N finished downloads through the
// record's own path, which keeps its bound.
//
//   webui_history_fill JOURNAL_DIR CLIENT_ID N
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/files.h"
#include "journal/finished_record.h"
#include "journal/receipt.h"

int main(int argc, char** argv) {
  using namespace pellomira;
  if (argc != 4) {
    std::fprintf(stderr, "usage: webui_history_fill JOURNAL_DIR CLIENT_ID N\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::string client = argv[2];
  const int n = std::atoi(argv[3]);
  const SysTime now = std::chrono::system_clock::now();
  journal::FinishedRecord record(dir);
  for (int i = 0; i < n; ++i) {
    journal::DownloadReceipt r;
    r.Version = 1;
    r.ClientID = client;
    r.JobID = "bench-" + std::to_string(i);
    r.InstructionSHA256 = std::string(64, 'a');
    r.TargetPath = "/downloads/bench-" + std::to_string(i) + ".bin";
    r.Phase = "downloading";
    r.Bytes = 1000 + i;
    r.UpdatedAt = std::chrono::time_point_cast<std::chrono::seconds>(now - std::chrono::minutes(i));
    journal::DownloadAttempt a;
    a.AttemptID = "a-" + std::to_string(i);
    a.Result = "RETRYABLE_ERROR";
    a.ErrorCode = "http_503";
    a.ReportState = "acknowledged";
    r.Attempts.push_back(a);
    auto name = journal::ReceiptFileName(client, r.JobID);
    if (!name.ok()) return 1;
    if (Error err = WriteFileAtomic(JoinPath(dir, *name), r.Encode(), {.create_parents = true})) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      return 1;
    }
    if (i >= 1000) continue;  // the record keeps its newest 500 anyway
    journal::FinishedDownload d;
    d.JobID = r.JobID;
    d.FileName = "bench-" + std::to_string(i) + ".bin";
    d.Path = r.TargetPath;
    d.Bytes = r.Bytes;
    d.FinishedAt = r.UpdatedAt;
    d.DurationMs = 1000;
    d.AverageBps = 1000;
    d.Source = "http";
    if (Error err = record.Add(d, now)) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      return 1;
    }
  }
  return 0;
}
