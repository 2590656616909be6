// Jobs refused at admission are failed at once, with the text that names what is wrong.
#include <unistd.h>

#include "runner_fixture.h"

namespace pellomira::worker::testing {
namespace {

using AdmissionTest = RunnerTest;

TEST_F(AdmissionTest, RefusedJobsFailWithTheirReason) {
  const long name_max = ::pathconf(root_.Join("downloads").c_str(), _PC_NAME_MAX);
  // Also stops on pathconf's -1, which would turn into a huge length below. With a limit of 255,
  // the name has 251 characters and ".part" makes it 256.
  ASSERT_GT(name_max, 10);
  // The name itself fits; with ".part" added it does not.
  const std::string long_name = std::string(static_cast<size_t>(name_max - 4), 'n');
  struct Case {
    const char* job_id;
    Json description;
    const char* error;
  } cases[] = {
      {"job-long",
       {{"url", Serve("long.bin", "data")}, {"filename", long_name}},
       "invalid_download_filename"},
      {"job-pack0",
       {{"instruction",
         {{"mode", "xdcc"},
          {"irc",
           {{"host", "127.0.0.1"},
            {"port", 6667},
            {"channel", "#c"},
            {"bot", "b"},
            {"package", 0}}},
          {"output", {{"filename_video", "p.bin"}}}}}},
       "invalid irc.package"},
  };
  // Both jobs are queued before the worker starts, so one run must report each refusal under its
  // own job.
  for (Case& c : cases) {
    c.description["job_id"] = c.job_id;
    Enqueue(c.description);
  }
  StartRun();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job_id);
    // The completion arrives asynchronously, and indexing its first entry is valid only once the
    // list is filled.
    ASSERT_TRUE(WaitUntil([&] { return !Job(c.job_id)["completions"].empty(); }));
    // Kept in a local because result below is a reference into it.
    Json job = Job(c.job_id);
    const Json& result = job["completions"][0]["body"]["result"];
    EXPECT_EQ(JsonString(result, "status"), "FAILED");
    EXPECT_EQ(JsonString(result, "error"), c.error);
  }
  EXPECT_FALSE(Exists(Download(long_name)));
}

}  // namespace
}  // namespace pellomira::worker::testing
