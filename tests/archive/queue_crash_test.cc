// A queue worker killed with SIGKILL at random moments never loses or fakes a result: after a
// restart the record goes on where it stopped, an original is deleted only once its extraction
// is proven in place, and no half-published directory looks finished.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "archive/extract.h"
#include "archive/names.h"
#include "archive/publish.h"
#include "archive/queue.h"
#include "archive_maker.h"
#include "base/files.h"
#include "base/random.h"
#include "base/strings.h"
#include "support/process.h"

namespace pellomira::archive {
namespace {

using testing::Exists;
using testing::FileSha256;
using testing::Names;
using testing::Payload;
using testing::ReadFileOrEmpty;
using testing::TempDir;
using testing::Tree;
using testing::ZipWriter;
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

constexpr int kKillsPerLayout = 50;
constexpr int kMaxStartsPerLayout = 1000;  // ends the test instead of hanging on a bad run
constexpr char kClient[] = "crash-client";
constexpr char kJob[] = "crash-job";
constexpr char kArchive[] = "bundle.zip";
constexpr char kSameTarget[] = "bundle";  // several top-level entries: published in "bundle/"
constexpr char kStagingPrefix[] = ".pellomira-extract-";

// A ZIP of over a hundred files in nested directories and the tree it must extract to.
struct Bundle {
  std::string path;
  std::string sha256;
  std::map<std::string, std::string> tree;  // as testing::Tree lists it
};

const Bundle& TheBundle() {
  static TempDir dir;  // removed at exit
  static Bundle* bundle = [] {
    auto* b = new Bundle;
    b->path = dir.Join(kArchive);
    ZipWriter zip(b->path);
    auto add = [&](const std::string& name, const std::string& data) {
      zip.File(name, data, 0, StartsWith(name, "media/"));  // media stored, the rest deflated
      b->tree[name] = data;
      for (size_t slash = name.find('/'); slash != std::string::npos;
           slash = name.find('/', slash + 1)) {
        b->tree[name.substr(0, slash + 1)] = "";
      }
    };
    add("readme.txt", "read me\n");
    add("notes.txt", Payload(3000, 1));
    const char* tops[] = {"docs", "data", "media"};
    for (uint32_t i = 0; i < 120; ++i) {
      std::string name = std::string(tops[i % 3]) + "/group-" + std::to_string(i / 3 % 10);
      if (i % 7 == 0) name += "/deep-" + std::to_string(i % 4);
      name += "/file-" + std::to_string(i) + ".dat";
      add(name, Payload(1000 + (i * 7919) % 10000, i + 2));
    }
    zip.Close();
    b->sha256 = FileSha256(b->path);
    return b;
  }();
  return *bundle;
}

// One scenario: a download directory holding the archive, the queue and the hook's file.
struct Scenario {
  std::string root;
  std::string layout;
  std::string dl() const { return JoinPath(root, "dl"); }
  std::string queue() const { return JoinPath(root, "queue"); }
  std::string record() const { return JoinPath(queue(), RecordFileName(kClient, kJob)); }
  std::string hook() const { return JoinPath(root, "hook/called"); }
  std::string archive() const { return JoinPath(dl(), kArchive); }
  std::string extracted() const { return archive() + ".extracted"; }
  std::string target() const { return JoinPath(dl(), kSameTarget); }
  std::string destination() const { return layout == "same" ? target() : extracted(); }
};

// The tree below `dir` without the engine's marker files at its top.
std::map<std::string, std::string> ResultTree(const std::string& dir) {
  auto tree = Tree(dir);
  tree.erase(std::string(kMarkerName));
  tree.erase(std::string(kIntentName));
  return tree;
}

bool Complete(const std::string& dir) { return ResultTree(dir) == TheBundle().tree; }

// Starts the crasher; returns its pid once it is ready to work (-1 on failure).
pid_t StartCrasher(const Scenario& s, const std::string& log) {
  std::string failure;
  pid_t pid = pellomira::testing::SpawnReadyChild(
      {ARCHIVE_QUEUE_CRASHER, s.queue(), kClient, s.hook(), "3"}, log, failure);
  if (pid < 0) ADD_FAILURE() << "crasher: " << failure << "\n" << ReadFileOrEmpty(log);
  return pid;
}

// The record as the worker last saved it; empty when unreadable.
Item SavedRecord(const Scenario& s) {
  auto item = Item::Decode(ReadFileOrEmpty(s.record()));
  return item.ok() ? *item : Item{};
}

// The worker has reached its tail: publishing or finishing.
bool InTail(const Scenario& s) {
  Item item = SavedRecord(s);
  return item.Phase == "publishing" || item.Status == QueueStatus::kCompleted;
}

// The extraction is in place: a restarted worker has only publishing and clean-up left.
bool PastExtraction(const Scenario& s) {
  return SavedRecord(s).Status == QueueStatus::kCompleted ||
         FinishedDirectory(s.extracted(), TheBundle().sha256, "");
}

bool Settled(const Scenario& s) {
  Item item = SavedRecord(s);
  return item.Status == QueueStatus::kCompleted && !item.CleanupPending && item.StagingDir.empty();
}

// Waits until `reached` holds, woken by every rename in the scenario (the record is replaced by
// one, the extraction directory appears by one) and by the worker's end; false when the worker
// ended first (it is left for waitpid).
bool Await(pid_t pid, const Scenario& s, const std::function<bool()>& reached) {
  int events = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // By system call: glibc 2.36 declares pidfd_open without C linkage.
  int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (events < 0 || ended < 0 || ::inotify_add_watch(events, s.queue().c_str(), IN_MOVED_TO) < 0 ||
      ::inotify_add_watch(events, s.dl().c_str(), IN_MOVED_TO) < 0) {
    ADD_FAILURE() << "cannot watch the worker: " << std::strerror(errno);
  }
  bool got = false;
  for (;;) {
    if ((got = reached()) || events < 0 || ended < 0) break;
    pollfd fds[2] = {{events, POLLIN, 0}, {ended, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) {
      got = reached();
      break;
    }
    char buf[4096];
    while (::read(events, buf, sizeof buf) > 0) {
    }
  }
  if (events >= 0) ::close(events);
  if (ended >= 0) ::close(ended);
  return got;
}

// Where a kill is aimed: anywhere in a run; near its start (taking the record, verifying, the
// short finishing of an already completed record); into the tail (publishing, clean-up) once the
// record shows it; or just after the worker's next saved step.
enum class Aim { kUniform, kEarly, kTail, kNextStep };

microseconds KillDelay(Aim aim, Clock::duration max) {
  double hi = std::max<double>(
      50, static_cast<double>(std::chrono::duration_cast<microseconds>(max).count()));
  double u = static_cast<double>(PseudoRandomInt(1000000)) / 1e6;
  bool near = aim == Aim::kEarly || aim == Aim::kNextStep;
  double us = near ? std::exp(std::log(20.0) + u * std::log(hi / 20)) : u * hi;
  return microseconds(static_cast<int64_t>(us));
}

class QueueCrashTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { log_ = tmp_.Join("crasher.log"); }

  // A fresh scenario with the archive filed for the layout under test.
  Scenario NewScenario() {
    Scenario s{tmp_.Join("round-" + std::to_string(rounds_++)), GetParam()};
    EXPECT_TRUE(MkdirAll(s.dl(), 0755).ok());
    EXPECT_TRUE(MkdirAll(DirName(s.hook()), 0700).ok());
    std::filesystem::copy_file(TheBundle().path, s.archive());
    Queue queue(s.queue());
    Error err =
        queue.Enqueue({kClient, kJob, s.archive(), TheBundle().sha256, Policy{s.layout, true}, 0});
    EXPECT_TRUE(err.ok()) << err.message();
    return s;
  }

  // Waits for the crasher; true when it was killed, false when it finished (`ok`) or failed.
  bool Reap(pid_t pid, bool& ok) {
    int status = 0;
    ok = ::waitpid(pid, &status, 0) == pid;
    if (ok && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(ok) << "crasher status " << status << " (exit 3: processing failed)\n"
                    << ReadFileOrEmpty(log_);
    return false;
  }

  // The record as a fresh queue value loads it.
  Item Record(const Scenario& s) {
    Queue queue(s.queue());
    auto finished = queue.FinishedForJob(kClient, kJob);
    EXPECT_TRUE(finished.ok()) << finished.error().message();
    auto items = queue.History(kClient, 0);
    if (!items.ok() || items->size() != 1) {
      ADD_FAILURE() << "the record is gone or unreadable";
      return {};
    }
    return (*items)[0];
  }

  // Checks what must hold at every kill point; returns where the kill landed.
  std::string CheckAfterKill(const Scenario& s) {
    Item item = Record(s);
    EXPECT_NE(item.Status, QueueStatus::kFailed)
        << "a crash turned into failure " << item.ErrorCode;
    EXPECT_TRUE(item.ErrorCode.empty()) << item.ErrorCode;
    const bool original_gone = !Exists(s.archive());
    if (original_gone) {
      EXPECT_EQ(ReadFileOrEmpty(s.hook()), kJob) << "original deleted before the hook ran";
      EXPECT_EQ(item.Status, QueueStatus::kCompleted) << "original deleted, record not completed";
      EXPECT_TRUE(Complete(s.destination())) << "original deleted, result incomplete";
    }
    // The extraction marker is the engine's proof of a finished extraction: wherever it is, so
    // must be every file ("separate" only ever renames the directory in when finished).
    bool staging_partial = false;
    if (Exists(s.extracted())) {
      bool marked = FinishedDirectory(s.extracted(), TheBundle().sha256, "");
      bool complete = Complete(s.extracted());
      if (s.layout == "separate") {
        EXPECT_TRUE(marked) << "unfinished directory in place";
      }
      if (marked) {
        EXPECT_TRUE(complete) << s.extracted() << " is marked finished but partial";
      }
      staging_partial = !complete;
    }
    const bool publishing = Exists(JoinPath(s.target(), std::string(kPublishingName)));
    if (s.layout == "same" && Exists(s.target()) && !publishing) {
      EXPECT_TRUE(Complete(s.target())) << "published directory without its marker is partial";
    }
    if (item.Status == QueueStatus::kCompleted) {
      EXPECT_EQ(item.Destination, s.destination());
      EXPECT_TRUE(Complete(s.destination())) << "completed record, incomplete result";
      EXPECT_FALSE(publishing) << "completed record, publication still marked";
    }
    ExpectOnlyOwnFiles(s);

    std::string where = std::string(StatusText(item.Status)) + "/" + item.Phase;
    if (item.CleanupPending) where += " cleanup_pending";
    if (!item.StagingDir.empty()) where += " staging_dir";
    if (publishing) where += " publishing-marker";
    if (original_gone) {
      where += " original-gone";
    } else if (Exists(s.hook())) {
      where += " hook-called";
    }
    if (staging_partial && item.Status == QueueStatus::kCompleted) where += " staging-half-removed";
    return where;
  }

  // Nothing but the engine's own names appears in the download directory, and nothing at all
  // beside the scenario's three directories.
  void ExpectOnlyOwnFiles(const Scenario& s) {
    EXPECT_EQ(Names(s.root), (std::vector<std::string>{"dl", "hook", "queue"}));
    for (const std::string& name : Names(s.dl())) {
      bool own = name == kArchive || name == BaseName(s.extracted()) ||
                 StartsWith(name, kStagingPrefix) || (s.layout == "same" && name == kSameTarget);
      EXPECT_TRUE(own) << "unexpected " << name << " in the download directory";
    }
  }

  // The state once a worker has finished on its own; returns the staging directories left.
  int CheckFinished(const Scenario& s) {
    Item item = Record(s);
    EXPECT_EQ(item.Status, QueueStatus::kCompleted) << item.ErrorCode;
    EXPECT_TRUE(item.OriginalDeleted);
    EXPECT_FALSE(item.CleanupPending);
    EXPECT_EQ(item.StagingDir, "");
    EXPECT_EQ(item.Destination, s.destination());
    Queue queue(s.queue());
    auto finished = queue.FinishedForJob(kClient, kJob);
    EXPECT_TRUE(finished.ok() && *finished);
    EXPECT_FALSE(Exists(s.archive()));
    EXPECT_EQ(ReadFileOrEmpty(s.hook()), kJob);
    if (s.layout == "same") {
      EXPECT_FALSE(Exists(s.extracted())) << "staging directory left";
    }
    EXPECT_TRUE(Complete(s.destination())) << s.destination();
    ExpectModes(s.destination());
    EXPECT_FALSE(Exists(JoinPath(s.destination(), std::string(kIntentName))));
    EXPECT_FALSE(Exists(JoinPath(s.destination(), std::string(kPublishingName))));
    ExpectOnlyOwnFiles(s);
    int staging = 0;
    for (const std::string& name : Names(s.dl())) staging += StartsWith(name, kStagingPrefix);
    return staging;
  }

  // Published files 0644, directories 0755; the extraction marker keeps its own mode.
  void ExpectModes(const std::string& dir) {
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      std::string path = e.path().string();
      if (path == JoinPath(dir, std::string(kMarkerName))) continue;
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0755u : 0644u) << path;
    }
  }

  struct Timing {
    Clock::duration total{};  // from ready to the settled record
    Clock::duration tail{};   // from the first sight of the tail to the settled record
  };

  // Runs a worker on `s` until the record is settled, checks the end state and times the run.
  Timing RunToEnd(const Scenario& s) {
    pid_t pid = StartCrasher(s, log_);
    if (pid <= 0) return {};
    auto ready = Clock::now();
    EXPECT_TRUE(Await(pid, s, [&] { return InTail(s); }));
    auto tail_seen = Clock::now();
    EXPECT_TRUE(Await(pid, s, [&] { return Settled(s); }));
    auto settled = Clock::now();
    bool ok = false;
    EXPECT_FALSE(Reap(pid, ok)) << "killed by someone else";
    if (ok) {
      staging_left_ += CheckFinished(s);
      ++records_;
    }
    return {settled - ready, settled - tail_seen};
  }

  // Kills the worker and checks the state it left; false when the record has no work left (the
  // finished state is checked then).
  bool KillAndCheck(pid_t pid, const Scenario& s) {
    EXPECT_EQ(::kill(pid, SIGKILL), 0);
    bool ok = false;
    if (Reap(pid, ok)) {
      ++kills_;
      ++landed_[CheckAfterKill(s)];
      if (!Settled(s)) return true;
      ok = true;
    }
    if (ok) {
      staging_left_ += CheckFinished(s);
      ++records_;
    }
    return false;
  }

  // A disk directory rather than tmpfs on purpose: tmpfs lists a directory newest first, so a
  // tree removal always takes the extraction marker (written last) before the payload and hides
  // any removal that leaves a marked but partial tree; disk file systems list in hash order.
  TempDir tmp_;
  std::string log_;
  int rounds_ = 0;
  int kills_ = 0;
  int records_ = 0;
  int staging_left_ = 0;
  std::map<std::string, int> landed_;  // kill points by record state
};

TEST_P(QueueCrashTest, KilledWorkerResumesAndNeverDeletesUnprovenOriginals) {
  ASSERT_FALSE(TheBundle().sha256.empty());

  // Two runs aim the kills: a whole run, and one restarted after its extraction was in place.
  const Timing whole = RunToEnd(NewScenario());
  Scenario s = NewScenario();
  pid_t pid = StartCrasher(s, log_);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Await(pid, s, [&] { return PastExtraction(s); }));
  KillAndCheck(pid, s);
  const Timing late = RunToEnd(s);
  if (HasFailure()) return;

  s = NewScenario();
  for (int starts = 0; kills_ < kKillsPerLayout; ++starts) {
    ASSERT_LT(starts, kMaxStartsPerLayout) << "the crasher keeps finishing before its kill";
    // Once the extraction is in place only the short steps after it remain.
    const bool late_start = PastExtraction(s);
    const Aim early_aims[] = {Aim::kUniform, Aim::kEarly, Aim::kEarly, Aim::kTail};
    const Aim late_aims[] = {Aim::kUniform, Aim::kEarly, Aim::kNextStep};
    const Aim aim = late_start ? late_aims[PseudoRandomInt(3)] : early_aims[PseudoRandomInt(4)];
    const std::string saved = ReadFileOrEmpty(s.record());
    pid = StartCrasher(s, log_);
    ASSERT_GT(pid, 0);
    Clock::duration window = late_start ? late.total * 3 / 2 : whole.total;
    if (aim == Aim::kTail || aim == Aim::kNextStep) {
      bool seen = aim == Aim::kTail
                      ? Await(pid, s, [&] { return InTail(s); })
                      : Await(pid, s, [&] { return ReadFileOrEmpty(s.record()) != saved; });
      window = seen ? whole.tail : Clock::duration{};
    }
    std::this_thread::sleep_for(KillDelay(aim, window));
    const bool alive = KillAndCheck(pid, s);
    ASSERT_FALSE(HasFailure()) << "after kill " << kills_ << " in " << s.root;
    if (!alive) s = NewScenario();
  }
  RunToEnd(s);  // the last record is worked to its end as a restarted worker would

  auto ms = [](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf(
      "layout %s: run %lld ms (tail %lld ms), restarted after extraction %lld ms; %d kills "
      "over %d records\n",
      GetParam(), ms(whole.total), ms(whole.tail), ms(late.total), kills_, records_);
  for (const auto& [where, count] : landed_) {
    std::printf("  %3d kills at %s\n", count, where.c_str());
  }
  std::printf("  staging directories left by killed runs: %d\n", staging_left_);
}

INSTANTIATE_TEST_SUITE_P(QueueCrash, QueueCrashTest, ::testing::Values("separate", "same"),
                         [](const auto& p) { return std::string(p.param); });

// A kill between the exclusive creation of the publishing marker and its write, a window too
// short for the random kills above, leaves an empty marker in the otherwise empty target. The
// restarted worker must finish the publication rather than fail the record.
TEST(QueueCrashEmptyMarkerTest, RestartedWorkerFinishesThePublication) {
  TempDir tmp;
  const Context ctx = Context::Background();
  Scenario s{tmp.Join("round"), "same"};
  ASSERT_TRUE(MkdirAll(s.dl(), 0755).ok());
  std::filesystem::copy_file(TheBundle().path, s.archive());
  auto extracted =
      ExtractVerifiedNestedProgress(ctx, s.archive(), TheBundle().sha256, Limits{}, 0, nullptr);
  ASSERT_TRUE(extracted.ok()) << extracted.error().message();
  const Error killed = Error::New("killed");
  auto first = PublishSameDirectory(ctx, s.archive(), *extracted, [&](std::string_view step) {
    return step == "target" ? killed : Error{};
  });
  ASSERT_TRUE(Is(first.error(), killed)) << first.error().message();
  testing::WriteBytes(JoinPath(s.target(), std::string(kPublishingName)), "");

  Queue queue(s.queue());
  queue.OnlyPlanned = true;
  int hook_calls = 0;
  queue.BeforeRemove = [&](const std::string&, const std::string&, const std::string&,
                           const std::string&, const std::string&) {
    ++hook_calls;
    return Error{};
  };
  ASSERT_TRUE(
      queue.Enqueue({kClient, kJob, s.archive(), TheBundle().sha256, Policy{"same", true}, 0})
          .ok());
  ProcessResult result = queue.ProcessOne(ctx, kClient, {.Fallback = Policy{"separate", false}});
  EXPECT_TRUE(result.processed);
  ASSERT_TRUE(result.err.ok()) << result.err.message();
  auto finished = queue.FinishedForJob(kClient, kJob);
  EXPECT_TRUE(finished.ok() && *finished);
  EXPECT_EQ(hook_calls, 1);
  EXPECT_FALSE(Exists(s.archive()));
  EXPECT_TRUE(Complete(s.target()));
  EXPECT_FALSE(Exists(JoinPath(s.target(), std::string(kPublishingName))));
}

}  // namespace
}  // namespace pellomira::archive
