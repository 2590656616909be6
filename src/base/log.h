// The one process log: whole records "YYYY/MM/DD HH:MM:SS message" to every sink.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pellomira {

// A sink receives one whole record, line feed included.
using LogSink = std::function<void(std::string_view record)>;

// Replaces the extra sinks (standard error always receives the records). Thread-safe.
void SetLogSinks(std::vector<LogSink> sinks);
// Redirects the standard-error sink (tests capture the log this way); null restores stderr.
void SetLogStderrSink(LogSink sink);

// Writes one record. Thread-safe; records are never interleaved.
void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace pellomira
