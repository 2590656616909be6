/*
 * Builds one record per message and hands it to standard error, then to the extra sinks. The
 * settings live in function-local statics that are touched only under LogMutex, which is held
 * until the output is done. Since that mutex isn't recursive, a sink or the before-stderr hook
 * must not log or change these settings. The journal form affects only standard error or the sink
 * that replaces it; the extra sinks get the stamped record.
 */
#include "base/log.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <mutex>

#include "base/log_form.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace pellomira {
namespace {

// Function-local statics are built on first use, so a message logged while other globals are still
// being constructed finds them ready.
std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}
std::vector<LogSink>& Sinks() {
  static std::vector<LogSink> sinks;
  return sinks;
}
LogSink& StderrSink() {
  static LogSink sink;
  return sink;
}
LogForm& StderrForm() {
  static LogForm form = LogForm::kStamped;
  return form;
}
LogBeforeStderr& BeforeStderr() {
  static LogBeforeStderr hook;
  return hook;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

bool parseNumber(std::string_view text, uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first non-digit, so `end` must reach the end of the text: "12x" is
  // refused, not read as 12.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Every line of a journal record carries the priority: the journal splits at line feeds.
std::string journalRecord(std::string_view message) {
  std::string prefix = "<" + std::to_string(LogPriority(message)) + ">";
  std::string out;
  size_t start = 0;
  while (true) {
    size_t nl = message.find('\n', start);
    std::string_view line = message.substr(start, nl == std::string_view::npos ? nl : nl - start);
    // An empty line is dropped unless nothing has been written yet: "a\n\nb" at priority 6 gives
    // "<6>a" and "<6>b", and an empty message still gives one "<6>" line.
    if (!line.empty() || out.empty()) out += prefix + std::string(line) + "\n";
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

void SetLogSinks(std::vector<LogSink> sinks) {
  std::lock_guard lock(LogMutex());
  Sinks() = std::move(sinks);
}

void SetLogStderrSink(LogSink sink) {
  std::lock_guard lock(LogMutex());
  StderrSink() = std::move(sink);
}

void SetLogStderrForm(LogForm form) {
  std::lock_guard lock(LogMutex());
  StderrForm() = form;
}

void SetLogBeforeStderr(LogBeforeStderr hook) {
  std::lock_guard lock(LogMutex());
  BeforeStderr() = std::move(hook);
}

bool JournalStreamMatches(const char* journal_stream, int fd) {
  if (journal_stream == nullptr) return false;
  std::string_view value = journal_stream;
  size_t colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  uint64_t dev = 0, ino = 0;
  if (!parseNumber(value.substr(0, colon), dev) || !parseNumber(value.substr(colon + 1), ino)) {
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  // Both numbers must agree, as an inode number is unique only within its device.
  return static_cast<uint64_t>(st.st_dev) == dev && static_cast<uint64_t>(st.st_ino) == ino;
}

void ChooseLogStderrForm() {
  SetLogStderrForm(JournalStreamMatches(std::getenv("JOURNAL_STREAM"), 2) ? LogForm::kJournal
                                                                          : LogForm::kStamped);
}

int LogPriority(std::string_view message) {
  std::string lower = ToLower(message);
  // This test must come first, since "[error]" also contains "error" and would otherwise get 4.
  // The test below matches substrings, so "0 errors" gets 4 too.
  if (lower.starts_with("[error]") || lower.starts_with("client stopped with error")) return 3;
  if (containsAny(lower, {"failed", "error", "could not", "rejected", "refused", "paused",
                          "revoked", "warning"})) {
    return 4;
  }
  return 6;
}

void WriteStderrText(std::string_view text, int priority) {
  std::lock_guard lock(LogMutex());
  std::string out = StderrForm() == LogForm::kJournal
                        ? "<" + std::to_string(priority) + ">" + std::string(text)
                        : std::string(text);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void LogLine(std::string_view message) {
  std::string record = FormatLogTime(std::chrono::system_clock::now());
  record += ' ';
  record.append(message);
  if (record.empty() || record.back() != '\n') record += '\n';
  std::lock_guard lock(LogMutex());
  // Declared outside the block below because `out` may become a view into it and is used until the
  // record is written.
  std::string journal;
  std::string_view out = record;
  if (StderrForm() == LogForm::kJournal) {
    journal = journalRecord(message);
    out = journal;
  }
  // Runs inside the lock, so no other record can come between the hook and the output it prepares
  // for.
  if (BeforeStderr()) BeforeStderr()();
  if (StderrSink()) {
    StderrSink()(out);
  } else {
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
  }
  for (const auto& sink : Sinks()) sink(record);
}

}  // namespace pellomira
