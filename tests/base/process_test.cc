/*
 * Starts real programs and checks lookup, output, exit reporting and termination. RunProcess
 * pushes output into sinks and returns once the child is done; Process::Start returns a handle
 * whose Read pulls output and whose Wait gives the exit result. Refusal by a sink, cancellation,
 * Kill and destruction of the handle must each end a child that would otherwise run on.
 */
#include "base/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace pellomira {
namespace {

// The sink appends to the caller's string by reference, so that string must outlive the run.
// Returning an empty Error asks for more output.
OutputSink Collect(std::string& into) {
  return [&into](std::string_view chunk) {
    into.append(chunk);
    return Error{};
  };
}

TEST(ProcessTest, LookPathSearchesPathInOrder) {
  testing::TempDir dir;
  dir.WriteFile("a/tool", "#!/bin/sh\n");
  dir.WriteFile("b/tool", "#!/bin/sh\n");
  dir.WriteFile("c/plain", "not executable");
  chmod(dir.Join("a/tool").c_str(), 0644);  // not executable: skipped
  chmod(dir.Join("b/tool").c_str(), 0755);
  std::string old = std::getenv("PATH");
  setenv("PATH", (dir.Join("a") + ":" + dir.Join("b") + ":" + dir.Join("c")).c_str(), 1);
  auto found = LookPath("tool");
  auto missing = LookPath("plain");
  // PATH is restored before the first ASSERT, because a failed one leaves the function and later
  // tests would run with the changed value.
  setenv("PATH", old.c_str(), 1);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(*found, dir.Join("b/tool"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "exec: \"plain\": executable file not found in $PATH");
  EXPECT_TRUE(LookPath("/bin/sh").ok());
}

TEST(ProcessTest, RunsArgumentsVerbatimWithEmptyInput) {
  // Arguments reach the program unchanged: nothing is expanded by a shell of ours.
  std::string out, err;
  // After the -c script, "sh" becomes $0 and the other three become "$@". printf repeats its
  // format for each, so the empty third argument shows up as a second bar at the end.
  Error e = RunProcess(Context::Background(),
                       {"/bin/sh", "-c", "printf '%s|' \"$@\"; cat; echo oops >&2", "sh",
                        "$(id) ; *", "two words", ""},
                       Collect(out), Collect(err));
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(out, "$(id) ; *|two words||");  // cat saw an empty standard input
  EXPECT_EQ(err, "oops\n");
}

TEST(ProcessTest, ReportsExitStatusAndSignal) {
  Error e = RunProcess(Context::Background(), {"/bin/sh", "-c", "exit 3"}, nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "exit status 3");
  ASSERT_NE(As<ExitStatus>(e), nullptr);
  EXPECT_EQ(As<ExitStatus>(e)->code, 3);

  // The shell kills itself, so the status carries a signal instead of an exit code.
  e = RunProcess(Context::Background(), {"/bin/sh", "-c", "kill -9 $$"}, nullptr);
  EXPECT_EQ(e.message(), "signal: killed");
  EXPECT_EQ(As<ExitStatus>(e)->signal, SIGKILL);

  // A failed lookup comes back from RunProcess with the text LookPath gives.
  e = RunProcess(Context::Background(), {"pellomira-no-such-program"}, nullptr);
  EXPECT_EQ(e.message(), "exec: \"pellomira-no-such-program\": executable file not found in $PATH");
}

TEST(ProcessTest, RefusingSinkEndsEndlessOutput) {
  // `yes` never stops by itself; the refusal must close the pipe and end the child.
  const Error limit = Error::Sentinel("limit");
  size_t seen = 0;
  Error e = RunProcess(Context::Background(), {"yes"}, [&](std::string_view chunk) {
    // The check comes before the addition, so a chunk that would pass the limit is refused whole
    // and the total stays at or below 100000.
    if (seen + chunk.size() > 100000) return limit;
    seen += chunk.size();
    return Error{};
  });
  // The caller gets the sink's own error, not the signal status of the child that was stopped
  // because of it.
  EXPECT_TRUE(Is(e, limit)) << e.message();
  EXPECT_LE(seen, 100000u);

  // The same for standard error.
  e = RunProcess(Context::Background(), {"/bin/sh", "-c", "yes >&2"}, nullptr,
                 [&](std::string_view) { return limit; });
  EXPECT_TRUE(Is(e, limit)) << e.message();
}

TEST(ProcessTest, CancellationKillsTheChild) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto p = Process::Start(ctx, {"sleep", "600"});
  ASSERT_TRUE(p.ok()) << p.error().message();
  cancel();
  char buf[16];
  auto n = (*p)->Read(buf, sizeof buf);  // returns at the child's death, not after 600 s
  ASSERT_TRUE(n.ok());
  // Zero bytes without an error means end of output; how the child died is learned from Wait.
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ((*p)->Wait().message(), "signal: killed");

  // A context that has already ended starts nothing.
  auto late = Process::Start(ctx, {"sleep", "600"});
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(Is(late.error(), kErrCanceled));
}

TEST(ProcessTest, PipeDeliversBulkOutputAndKillStopsIt) {
  auto p = Process::Start(Context::Background(), {"head", "-c", "3000000", "/dev/zero"});
  ASSERT_TRUE(p.ok());
  size_t total = 0;
  // The output is larger than the buffer: 3000000 / 131072 is about 22.9, so at least 23 reads are
  // needed, and the loop sums whatever each one returns.
  char buf[131072];
  for (;;) {
    auto n = (*p)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, 3000000u);
  EXPECT_TRUE((*p)->Wait().ok());

  auto endless = Process::Start(Context::Background(), {"yes"});
  ASSERT_TRUE(endless.ok());
  // Reading a few bytes first proves that the child is running and writing before it is killed.
  ASSERT_TRUE((*endless)->Read(buf, 10).ok());
  (*endless)->Kill();
  EXPECT_EQ((*endless)->Wait().message(), "signal: killed");
  // Destroying a process that was never waited for kills and reaps it.
  auto dropped = Process::Start(Context::Background(), {"sleep", "600"});
  ASSERT_TRUE(dropped.ok());
  // The pid has to be saved now, because the handle is gone after the next statement.
  pid_t pid = (*dropped)->Pid();
  // Assigning an error to the Result destroys the process object it held.
  dropped = Error::New("dropped");
  // Signal 0 delivers nothing and just tests whether the pid exists. A killed child that was not
  // reaped would still be found, so a failure here shows both steps happened.
  EXPECT_NE(kill(pid, 0), 0);
}

}  // namespace
}  // namespace pellomira
