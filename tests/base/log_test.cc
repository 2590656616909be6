// The journal form of the log: chosen only when JOURNAL_STREAM names standard error's file.
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/log_form.h"
#include "support/temp_dir.h"

namespace pellomira {
namespace {

// Gives the file behind a descriptor as decimal "device:inode", the form systemd uses for
// JOURNAL_STREAM.
std::string DevIno(int fd) {
  struct stat st {};
  EXPECT_EQ(fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(JournalStreamTest, MatchesOnlyTheDeviceAndInodeOfTheDescriptor) {
  testing::TempDir dir;
  dir.WriteFile("err.log", "");
  dir.WriteFile("other.log", "");
  int fd = open(dir.Join("err.log").c_str(), O_RDONLY | O_CLOEXEC);
  int other = open(dir.Join("other.log").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(other, 0);
  const std::string self = DevIno(fd);
  // Keeps the device part alone; the cases below combine it with other pieces to get values that
  // are nearly right.
  const std::string dev = self.substr(0, self.find(':'));
  struct Case {
    const char* name;
    // No value stands for an unset variable and is passed on as a null pointer, as getenv would
    // return it; an empty string is a separate case.
    std::optional<std::string> value;
    bool want;
  } cases[] = {
      {"the descriptor's own file", self, true},
      {"unset", std::nullopt, false},
      {"empty", std::string(), false},
      {"another file on the same device", DevIno(other), false},
      {"same inode on another device",
       std::to_string(std::stoull(dev) + 1) + self.substr(dev.size()), false},
      {"no colon", dev, false},
      {"trailing text", self + "x", false},
      {"empty inode", dev + ":", false},
      {"negative", "-" + self, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JournalStreamMatches(c.value ? c.value->c_str() : nullptr, fd), c.want) << c.name;
  }
  EXPECT_FALSE(JournalStreamMatches(self.c_str(), -1)) << "a closed descriptor";
  close(fd);
  close(other);
}

TEST(JournalStreamTest, PriorityFollowsTheMessage) {
  // The numbers are syslog levels: 3 is error, 4 warning and 6 informational. The word "error" is
  // not enough for level 3: "lease error:" stays a warning, while "[error]" and "client stopped
  // with error" are errors. Messages without a sign of trouble get 6.
  struct Case {
    const char* message;
    int want;
  } cases[] = {
      {"[error] could not persist authentication pause: disk full", 3},
      {"client stopped with error: bootstrap failed: SERVER_BASE_URL missing", 3},
      {"lease error: connection refused (sleep 5s)", 4},
      {"runtime config refresh failed, using local defaults: timeout", 4},
      {"client paused due to repeated credential rejection; use re-pair to resume", 4},
      {"could not open browser: no display", 4},
      {"local status UI listening on http://127.0.0.1:23324", 6},
      {"pellomira client starting", 6},
  };
  for (const Case& c : cases) EXPECT_EQ(LogPriority(c.message), c.want) << c.message;
}

// Sends the same lines to two captured outputs, standard error and the ring, and changes the form
// of standard error between them. The ring must not follow that change.
TEST(JournalStreamTest, JournalRecordsCarryThePriorityAndNoTime) {
  std::vector<std::string> stderr_records, ring_records;
  // Both sinks hold references to the local vectors, so they have to be removed before the test
  // returns.
  SetLogStderrSink([&](std::string_view r) { stderr_records.emplace_back(r); });
  SetLogSinks({[&](std::string_view r) { ring_records.emplace_back(r); }});

  SetLogStderrForm(LogForm::kJournal);
  LogLine("lease error: refused");
  // A message with a line break stays one record, but each of its lines needs its own priority
  // prefix because the journal splits its input at line breaks.
  LogLine("first\nsecond");
  SetLogStderrForm(LogForm::kStamped);
  LogLine("download done");

  // Both sinks are reset before the first ASSERT, since a failed one returns at once and would
  // leave them pointing at destroyed vectors.
  SetLogStderrSink(nullptr);
  SetLogSinks({});
  ASSERT_EQ(stderr_records.size(), 3u);
  // The prefix is the level in angle brackets, with no timestamp.
  EXPECT_EQ(stderr_records[0], "<4>lease error: refused\n");
  EXPECT_EQ(stderr_records[1], "<6>first\n<6>second\n");
  // The stamped form: "YYYY/MM/DD HH:MM:SS message".
  ASSERT_EQ(stderr_records[2].size(), 20u + std::string("download done\n").size());
  // Index 4 is the slash after the four-digit year. The stamp takes 10 characters for the date, 8
  // for the time and 2 spaces, which makes the 20 expected above.
  EXPECT_EQ(stderr_records[2][4], '/');
  EXPECT_TRUE(stderr_records[2].ends_with(" download done\n"));
  // The status state's ring always gets the stamped record.
  ASSERT_EQ(ring_records.size(), 3u);
  // This message went to standard error in journal form, yet here it has a stamp and no priority
  // prefix.
  EXPECT_TRUE(ring_records[0].ends_with(" lease error: refused\n"));
  EXPECT_EQ(ring_records[0][4], '/');
}

}  // namespace
}  // namespace pellomira
