#include "base/log.h"

#include <cstdio>
#include <mutex>

#include "base/timefmt.h"

namespace pellomira {
namespace {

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

}  // namespace

void SetLogSinks(std::vector<LogSink> sinks) {
  std::lock_guard lock(LogMutex());
  Sinks() = std::move(sinks);
}

void SetLogStderrSink(LogSink sink) {
  std::lock_guard lock(LogMutex());
  StderrSink() = std::move(sink);
}

void LogLine(std::string_view message) {
  std::string record = FormatLogTime(std::chrono::system_clock::now());
  record += ' ';
  record.append(message);
  if (record.empty() || record.back() != '\n') record += '\n';
  std::lock_guard lock(LogMutex());
  if (StderrSink()) {
    StderrSink()(record);
  } else {
    std::fwrite(record.data(), 1, record.size(), stderr);
    std::fflush(stderr);
  }
  for (const auto& sink : Sinks()) sink(record);
}

}  // namespace pellomira
