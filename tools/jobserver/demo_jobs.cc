/*
 * Fills the job board with downloads for the files of a directory. The names are collected and
 * sorted first, then each becomes a job description that goes through the same Enqueue checks as
 * other jobs, one store update per file.
 */
#include "jobserver/demo_jobs.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "jobserver/job_description.h"

namespace pellomira::jobserver {
namespace {

bool ArchiveName(const std::string& name) {
  for (const char* suffix : {".zip", ".tar", ".tar.gz", ".tgz", ".rar", ".7z"}) {
    std::string s = suffix;
    // The name must be longer than the suffix, so a file called just ".zip" does not count. The
    // comparison is case-sensitive.
    if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<int> EnqueueDemoJobs(Store& store, const std::string& files_dir,
                            const std::string& base_url) {
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(files_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file(ec)) names.push_back(it->path().filename().string());
  }
  if (ec) return Errorf("demo jobs: {}: {}", files_dir, ec.message());
  // Directory order is unspecified. Sorting ties the numbers to the names: "b.zip" and "a.txt"
  // become demo-2 and demo-1 on each run over the same files.
  std::sort(names.begin(), names.end());

  int queued = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    Json description = Json::object();
    description["job_id"] = "demo-" + std::to_string(i + 1);
    description["url"] = base_url + "/files/" + EscapePathSegment(names[i]);
    description["filename"] = names[i];
    // Archives show the client's extraction as well.
    if (ArchiveName(names[i])) {
      description["archive_processing"] = {{"enabled", true}, {"layout", "separate"}};
    }
    Reply reply =
        store.Update([&](State& s, SysTime now) { return s.board.Enqueue(description, now); });
    // An id that is already on the board gets 409 and is simply not counted.
    if (reply.status == 201) ++queued;
  }
  return queued;
}

}  // namespace pellomira::jobserver
