// Turns a failed download into the completion report the server receives.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace pellomira::worker {

// Completion statuses.
inline constexpr const char* kStatusSuccess = "SUCCESS";
inline constexpr const char* kStatusFailed = "FAILED";
inline constexpr const char* kStatusNotFoundYet = "NOT_FOUND_YET";
inline constexpr const char* kStatusRetryable = "RETRYABLE_ERROR";
inline constexpr const char* kStatusCanceled = "CANCELED";
inline constexpr const char* kStatusPaused = "PAUSED";

// Completion data: a JSON object whose keys are written in sorted order, as a map is.
using CompletionData = nlohmann::json;

struct Completion {
  std::string status;
  std::string error_code;
  CompletionData data;
};

// What the classification reads from the job.
struct JobFacts {
  std::string network;  // IRC server host of the instruction; empty for HTTP jobs
  std::string channel;
  std::string bot;
  std::string irc_filename;  // file name the bot was expected to offer
  std::string video_url;
  std::string dedupe_key;
};

// First matching row wins; every row's data carries "dedupe_key".
Completion ClassifyDownloadError(const Error& err, const JobFacts& job);

}  // namespace pellomira::worker
