// The admin's description of a job to enqueue, turned into a job record with the JobPayload the
// client will receive.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "jobserver/records.h"

namespace pellomira::jobserver {

// Reads a job description (a JSON object). Job fields: "job_id" (letters, digits, ".", "_",
// "-"; generated when absent), "type" ("download"), "client_id" (only that client may lease it),
// "max_attempts" (5), "retry_delay_seconds" (10). The payload comes from exactly one of:
//   "payload": the complete JobPayload, sent as given;
//   "instruction": a DownloadInstruction, with the optional payload keys "schema_version",
//     "irc_source_selection", "archive_processing", "query", "dedupe_key" (becomes
//     payload.dedupe.dedupe_key), "download_path", "filename_template", "effective_search",
//     "candidates";
//   "url": an HTTP download of that URL, with "filename" (default: the URL's last path segment),
//     "dir", "expected_size" and the same optional payload keys.
// Errors name the offending key; unknown keys are refused.
Result<JobRecord> JobFromDescription(const Json& description);

// A URL path segment with every byte outside the unreserved set percent-encoded.
std::string EscapePathSegment(std::string_view segment);

}  // namespace pellomira::jobserver
