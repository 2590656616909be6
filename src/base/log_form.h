// Where standard error goes: the journal form of the log records, text outside the records,
// and the hook that the console status line uses to clear itself before a record.
#pragma once

#include <functional>
#include <string_view>

namespace pellomira {

// The form of the records written to standard error. The other sinks always get kStamped.
enum class LogForm {
  kStamped,  // "YYYY/MM/DD HH:MM:SS message"
  kJournal,  // "<N>message": the journal stamps the time; N is the syslog priority
};
void SetLogStderrForm(LogForm form);

// True when `journal_stream` (the JOURNAL_STREAM value, "DEVICE:INODE") names the file that
// descriptor `fd` is open on, which is how systemd tells a service that stderr is the journal.
bool JournalStreamMatches(const char* journal_stream, int fd);

// Chooses kJournal for standard error when JOURNAL_STREAM matches it, kStamped otherwise.
void ChooseLogStderrForm();

// The syslog priority of a message: 3 (error) for "[error]" lines and failures that stop the
// client, 4 (warning) for failed or refused operations, 6 (info) otherwise.
int LogPriority(std::string_view message);

// Called under the log lock before a record goes to standard error (the console status line
// clears itself here). Null removes it.
using LogBeforeStderr = std::function<void()>;
void SetLogBeforeStderr(LogBeforeStderr hook);

// Writes `text` (one line, line feed included) to standard error outside the log records, with
// the priority prefix `<priority>` when standard error is the journal.
void WriteStderrText(std::string_view text, int priority);

}  // namespace pellomira
