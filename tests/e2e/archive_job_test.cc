// Archive jobs: the client reports the download at once, its archive queue extracts it in the
// job's layout, and the receipt goes once both are done. A hostile archive only fails its record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "base/files.h"
#include "base/sha256.h"
#include "client_fixture.h"

namespace pellomira::testing {
namespace {

// One entry lies in a subdirectory, so extraction has to create a directory as well as files.
const std::map<std::string, std::string> kFiles = {{"a.txt", "alpha"}, {"dir/b.txt", "beta"}};

// lstat does not follow links, so a symlink would show its own mode. The mask drops the file type
// and keeps the permission, setuid, setgid and sticky bits: 0100644 becomes 0644.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class ArchiveJobTest : public EndToEndTest {
 protected:
  // Writes a ZIP of `files` (entry name -> content) to the served files; Python's writer takes
  // any entry name, hostile ones included.
  void ServeZip(const std::string& name, const std::map<std::string, std::string>& files) {
    // With -c, sys.argv[0] is "-c" itself, so the archive path is argv[1] and the entries follow
    // from argv[2] as name and content pairs, hence the step of 2.
    std::vector<std::string> argv = {
        "python3", "-c",
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    for i in range(2, len(sys.argv), 2): z.writestr(sys.argv[i], sys.argv[i + 1])\n",
        files_dir() + "/" + name};
    for (const auto& [entry, content] : files) {
      argv.push_back(entry);
      argv.push_back(content);
    }
    ASSERT_TRUE(MkdirAll(files_dir(), 0755).ok());
    Error err = RunProcess(Context::Background(), argv, nullptr, nullptr);
    ASSERT_FALSE(err) << err.message();
  }

  // The filename equals the served name, so the download lands at download_dir()/name, the path
  // from which the tests derive the extraction result.
  void EnqueueArchiveJob(const std::string& job_id, const std::string& name, const Json& policy) {
    Enqueue({{"job_id", job_id},
             {"url", JobServerFileURL(name)},
             {"filename", name},
             {"archive_processing", policy}});
  }

  // The record is named by the SHA-256 of client id, a NUL byte and job id, the same key as in
  // ReceiptPath. The id comes from the client's configuration file, so there is nothing to find
  // before pairing. A missing record gives null, which SettledRecord takes as "not yet".
  Json QueueRecord(const std::string& job_id) const {
    std::string key = JsonString(ConfigFile(), "client_id");
    key.push_back('\0');
    key += job_id;
    auto text = ReadFile(config_dir() + "/archive-queue/" + Sha256Hex(key) + ".json");
    if (!text.ok()) return nullptr;
    auto parsed = ParseJson(*text);
    return parsed.ok() ? *parsed : Json();
  }

  // Waits until the job's record is at rest: failed, or completed with nothing pending.
  Json SettledRecord(const std::string& job_id) {
    Json record;
    // "completed" alone is too early, since cleanup may be pending or a staging directory still
    // recorded. The tests check right afterwards that the staging directory and a deleted original
    // are gone. On timeout the last record seen is printed and returned.
    bool settled = WaitUntil([&] {
      record = QueueRecord(job_id);
      if (!record.is_object()) return false;
      std::string status = JsonString(record, "status");
      return status == "failed" || (status == "completed" && !JsonBool(record, "cleanup_pending") &&
                                    JsonString(record, "staging_dir").empty());
    });
    EXPECT_TRUE(settled) << job_id << ": " << WriteJson(record) << "\n" << client().Log();
    return record;
  }

  void ExpectPayload(const std::string& dir) {
    for (const auto& [entry, content] : kFiles) {
      EXPECT_EQ(ReadFileOrEmpty(dir + "/" + entry), content) << dir;
      EXPECT_EQ(Mode(dir + "/" + entry), 0644u);
    }
    EXPECT_EQ(Mode(dir), 0755u);
    EXPECT_EQ(Mode(dir + "/dir"), 0755u);
  }
};

TEST_F(ArchiveJobTest, ExtractsInEachLayoutAfterReportingSuccess) {
  StartJobServer();
  SetRuntimeConfig();
  // "separate" appends .extracted to the archive name, while "same" drops the extension: sep.zip
  // gives sep.zip.extracted, same.zip gives same. Only the third job asks for its original to be
  // deleted.
  struct Case {
    const char* job;
    const char* name;
    Json policy;
    const char* result;  // relative to the download directory
    bool original_kept;
  } cases[] = {
      {"job-separate",
       "sep.zip",
       {{"enabled", true}, {"layout", "separate"}},
       "sep.zip.extracted",
       true},
      {"job-same", "same.zip", {{"enabled", true}, {"layout", "same"}}, "same", true},
      {"job-delete",
       "gone.zip",
       {{"enabled", true}, {"layout", "same"}, {"delete_original", true}},
       "gone",
       false},
  };
  for (const Case& c : cases) {
    ServeZip(c.name, kFiles);
    EnqueueArchiveJob(c.job, c.name, c.policy);
  }
  StartClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    ASSERT_TRUE(WaitForJobState(c.job, "succeeded"));
    Json record = SettledRecord(c.job);
    EXPECT_EQ(JsonString(record, "status"), "completed");
    const std::string download = download_dir() + "/" + c.name;
    const std::string result = download_dir() + "/" + c.result;
    EXPECT_EQ(JsonString(record, "destination"), result);
    ExpectPayload(result);
    EXPECT_EQ(Exists(download), c.original_kept);
    EXPECT_EQ(JsonBool(record, "original_deleted"), !c.original_kept);
    // For "separate", name.extracted is the result itself and must exist. For the other layouts
    // the same path is only the staging directory: same.zip ends in same, and same.zip.extracted
    // must be gone.
    if (std::string(c.result) != std::string(c.name) + ".extracted") {
      EXPECT_FALSE(Exists(download + ".extracted")) << "the staging directory is removed";
    }
    // This is polled because the receipt may go a little later than the record settles.
    EXPECT_TRUE(WaitUntil([&] { return !Exists(ReceiptPath(c.job)); }))
        << "the receipt goes once the server and the queue are done";

    // Filed before the extraction ran, and reported without waiting for it.
    const std::string log = client().Log();
    size_t queued = log.find("archive extraction queued: " + download);
    size_t finished = log.find("archive extraction finished: " + std::string(c.name) + " -> ");
    ASSERT_NE(queued, std::string::npos);
    ASSERT_NE(finished, std::string::npos);
    EXPECT_LT(queued, finished);
    Json job = Job(c.job);
    // Extraction adds no second report; the single one is the success of the download.
    ASSERT_EQ(job["completions"].size(), 1u);
    EXPECT_EQ(JsonString(job["completions"][0]["body"]["result"], "status"), "SUCCESS");
  }
}

TEST_F(ArchiveJobTest, HostileArchiveFailsItsRecordOnly) {
  StartJobServer();
  SetRuntimeConfig();
  // Seen from an extraction directory directly below downloads, ../../escape.txt is escape.txt in
  // the test root, which is checked below. The harmless ok.txt shows that the archive is refused
  // as a whole and not entry by entry.
  ServeZip("evil.zip", {{"../../escape.txt", "x"}, {"ok.txt", "y"}});
  // delete_original is set so that the test can show a failed extraction leaving the archive in
  // place.
  EnqueueArchiveJob("job-evil", "evil.zip",
                    {{"enabled", true}, {"layout", "same"}, {"delete_original", true}});
  StartClient();
  // The job still succeeds, because the server is told about the download and not about the
  // extraction.
  ASSERT_TRUE(WaitForJobState("job-evil", "succeeded"));
  Json record = SettledRecord("job-evil");
  EXPECT_EQ(JsonString(record, "status"), "failed");
  EXPECT_EQ(JsonString(record, "error_code"), "archive_unsafe_path");
  EXPECT_TRUE(Exists(download_dir() + "/evil.zip")) << "nothing is deleted";
  EXPECT_FALSE(Exists(root_.Join("escape.txt")));
  EXPECT_FALSE(Exists(download_dir() + "/evil"));
  EXPECT_FALSE(Exists(download_dir() + "/evil.zip.extracted"));
  EXPECT_NE(client().Log().find("archive post-processing failed: archive_unsafe_path"),
            std::string::npos);
  // The archive never finished, so the receipt stays for a retry.
  EXPECT_TRUE(Exists(ReceiptPath("job-evil")));
}

}  // namespace
}  // namespace pellomira::testing
