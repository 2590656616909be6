// The queue's record files: JSON form, names, validated loading, atomic saving, listing.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <utility>

#include "archive/errors.h"
#include "archive/names.h"
#include "archive/queue.h"
#include "base/files.h"
#include "base/json_fields.h"
#include "base/sha256.h"
#include "base/state_file.h"
#include "base/state_time.h"
#include "base/strings.h"

namespace pellomira::archive {
namespace {

constexpr std::string_view kTempPrefix = ".archive-record-";
constexpr size_t kMaxCodeBytes = 100;

// Both directions read this one table. A status without a row here would be stored as an empty
// text, which Load then refuses as an unknown status.
constexpr std::pair<QueueStatus, std::string_view> kStatusTexts[] = {
    {QueueStatus::kQueued, "queued"},
    {QueueStatus::kExtracting, "extracting"},
    {QueueStatus::kCompleted, "completed"},
    {QueueStatus::kFailed, "failed"},
};

// An absent or null key adds nothing to `out`, which suits ToJSON leaving the key out for an empty
// list. A null entry inside the array still adds an empty CleanupFile, so the length stays that of
// the stored array and counts toward the limit in validate.
Error decodeCleanupFiles(const Json& j, std::vector<CleanupFile>& out) {
  auto it = j.find("cleanup_files");
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) {
    return Errorf("json: cannot unmarshal {} into field Item.cleanup_files of type array",
                  JsonKind(*it));
  }
  for (const Json& entry : *it) {
    CleanupFile f;
    if (!entry.is_null()) {
      if (Error err = RequireObject(entry, "cleanupFile")) return err;
      JsonFields fields(entry, "cleanupFile");
      fields.String("path", f.path);
      fields.String("sha256", f.sha256);
      if (fields.err()) return fields.err();
    }
    out.push_back(std::move(f));
  }
  return {};
}

// A record must belong to its own file name and hold sane values; the checks run in a fixed
// order, so one broken record always gives the same error.
Error validate(const Item& item, const std::string& path) {
  // The file name is a hash of both ids, so a record file that was renamed, or whose ids were
  // edited, no longer matches and is refused.
  bool own_name = !item.ClientID.empty() && !item.JobID.empty() &&
                  BaseName(path) == RecordFileName(item.ClientID, item.JobID);
  // 64 is the length of a SHA-256 digest in hex; only the length is looked at here, not the
  // characters.
  if (!own_name || item.Version != 1 || !Supported(item.Source) || item.SHA256.size() != 64) {
    return kErrQueueInvalidRecord;
  }
  if (item.NestedDepth < 0 || item.NestedDepth > 3) return kErrQueueInvalidDepth;
  // An empty layout is valid in a stored record: ToJSON leaves the key out, and ValidatePolicy
  // reads empty as "separate".
  if (!item.Layout.empty() && item.Layout != "separate" && item.Layout != "same") {
    return kErrQueueInvalidLayout;
  }
  if (item.CleanupFiles.size() > kMaxCleanupFiles) return kErrQueueTooManyVolumes;
  return {};
}

// A record without a "status" key arrives here with an empty text, which matches no row of the
// table and is refused like any other unknown text. The item keeps its old status on failure.
Error setStatus(const std::string& text, Item& item) {
  std::optional<QueueStatus> status = ParseQueueStatus(text);
  if (!status) return kErrQueueInvalidStatus;
  item.Status = *status;
  return {};
}

// The JSON form of a record, with its status left as `status` text: an unknown status is the
// last check of a load, after validate().
Result<Item> decodeFields(std::string_view text, std::string& status) {
  Result<Json> parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  const Json& j = *parsed;
  if (Error err = RequireObject(j, "Item")) return err;
  Item item;
  item.UpdatedAt = kZeroTime;
  // These key names must stay in step with ToJSON. A field added on one side only would be dropped
  // at the next load or save without an error.
  JsonFields f(j, "Item");
  f.Int("version", item.Version);
  f.String("client_id", item.ClientID);
  f.String("job_id", item.JobID);
  f.String("source", item.Source);
  f.String("sha256", item.SHA256);
  f.String("status", status);
  f.String("destination", item.Destination);
  f.String("error_code", item.ErrorCode);
  f.Time("updated_at", item.UpdatedAt);
  f.String("layout", item.Layout);
  f.Bool("policy_snapshot", item.PolicySnapshot);
  f.Int("nested_depth", item.NestedDepth);
  f.Bool("delete_original", item.DeleteOriginal);
  f.String("staging_dir", item.StagingDir);
  f.Bool("cleanup_pending", item.CleanupPending);
  f.Bool("original_deleted", item.OriginalDeleted);
  f.String("volume_signature", item.VolumeSignature);
  f.String("phase", item.Phase);
  f.Int("progress_bytes", item.ProgressBytes);
  f.Int("progress_total_bytes", item.ProgressTotalBytes);
  f.Int("cleanup_failures", item.CleanupFailures);
  f.OptionalTime("cleanup_retry_at", item.CleanupRetryAt);
  f.Int("space_waits", item.SpaceWaits);
  f.OptionalTime("space_retry_at", item.SpaceRetryAt);
  // One check covers all the reads above, so an error in a plain field is reported before one in
  // "cleanup_files", wherever the keys stand in the text.
  if (f.err()) return f.err();
  if (Error err = decodeCleanupFiles(j, item.CleanupFiles)) return err;
  return item;
}

}  // namespace

// The view points at string literals, so it stays valid for the life of the program. A value
// outside the table gives an empty view.
std::string_view StatusText(QueueStatus status) {
  for (const auto& [value, text] : kStatusTexts) {
    if (value == status) return text;
  }
  return {};
}

std::optional<QueueStatus> ParseQueueStatus(std::string_view text) {
  for (const auto& [value, name] : kStatusTexts) {
    if (name == text) return value;
  }
  return std::nullopt;
}

Result<std::string> ValidatePolicy(const Policy& policy) {
  if (policy.Layout.empty()) return std::string("separate");
  if (policy.Layout == "separate" || policy.Layout == "same") return policy.Layout;
  return kErrLayoutInvalid;
}

// A newly queued record with otherwise default fields gets seven keys: version, client_id, job_id,
// source, sha256, status and updated_at. The conditions compare with the defaults in Item, so a
// changed default there needs its condition here changed too, or the value would not survive a
// save and load.
Json Item::ToJSON() const {
  Json j = Json::object();
  j["version"] = Version;
  j["client_id"] = ClientID;
  j["job_id"] = JobID;
  j["source"] = Source;
  j["sha256"] = SHA256;
  j["status"] = StatusText(Status);
  if (!Destination.empty()) j["destination"] = Destination;
  if (!ErrorCode.empty()) j["error_code"] = ErrorCode;
  j["updated_at"] = FormatStateTime(UpdatedAt);
  if (!Layout.empty()) j["layout"] = Layout;
  if (PolicySnapshot) j["policy_snapshot"] = true;
  if (NestedDepth != 0) j["nested_depth"] = NestedDepth;
  if (DeleteOriginal) j["delete_original"] = true;
  if (!StagingDir.empty()) j["staging_dir"] = StagingDir;
  if (CleanupPending) j["cleanup_pending"] = true;
  if (!CleanupFiles.empty()) {
    Json files = Json::array();
    for (const CleanupFile& f : CleanupFiles)
      files.push_back({{"path", f.path}, {"sha256", f.sha256}});
    j["cleanup_files"] = std::move(files);
  }
  if (OriginalDeleted) j["original_deleted"] = true;
  if (!VolumeSignature.empty()) j["volume_signature"] = VolumeSignature;
  if (!Phase.empty()) j["phase"] = Phase;
  if (ProgressBytes != 0) j["progress_bytes"] = ProgressBytes;
  if (ProgressTotalBytes != 0) j["progress_total_bytes"] = ProgressTotalBytes;
  if (CleanupFailures != 0) j["cleanup_failures"] = CleanupFailures;
  // Whether a time is set decides here, not its value; clearing the optional is what removes the
  // key from the stored record.
  if (CleanupRetryAt) j["cleanup_retry_at"] = FormatStateTime(*CleanupRetryAt);
  if (SpaceWaits != 0) j["space_waits"] = SpaceWaits;
  if (SpaceRetryAt) j["space_retry_at"] = FormatStateTime(*SpaceRetryAt);
  return j;
}

// Unlike Load, this does not call validate: a nested depth of 7 or a short digest passes here and
// is refused there.
Result<Item> Item::Decode(std::string_view text) {
  std::string status;
  auto item = decodeFields(text, status);
  if (!item.ok()) return item.error();
  if (Error err = setStatus(status, *item)) return err;
  return item;
}

// The hash makes each name 69 characters long (64 hex digits and ".json") and free of slashes,
// whatever the ids contain. Changing the scheme would orphan the stored records, since RecordPath
// and validate both rely on it.
std::string RecordFileName(const std::string& client_id, const std::string& job_id) {
  Sha256 h;
  h.Update(client_id);
  // The separator keeps "ab" with "c" apart from "a" with "bc", which would otherwise share a
  // file. The explicit length matters: a view built from the bare literal would be empty and add
  // nothing to the hash.
  h.Update(std::string_view("\0", 1));
  h.Update(job_id);
  return h.HexDigest() + ".json";
}

std::string CompactErrorCode(const Error& err, std::string_view fallback) {
  if (!err) return {};
  // Without a ":" find gives npos and substr takes the whole message. "archive_queue_invalid_json:
  // bad value" becomes "archive_queue_invalid_json".
  std::string code = err.message().substr(0, err.message().find(':'));
  // The cut comes before the character check, so only the first 100 bytes decide between the code
  // and the fallback.
  if (code.size() > kMaxCodeBytes) code.resize(kMaxCodeBytes);
  bool plain = std::all_of(code.begin(), code.end(), [](char c) {
    // isalnum is undefined for negative values, which bytes above 127 have where char is signed;
    // hence the cast.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
  return plain ? code : std::string(fallback);
}

Result<std::string> Queue::RecordPath(const std::string& client_id,
                                      const std::string& job_id) const {
  if (Dir.empty() || client_id.empty() || job_id.empty()) return kErrQueueIdentityMissing;
  return JoinPath(Dir, RecordFileName(client_id, job_id));
}

// An empty optional means that no record exists, which callers can tell apart from a record that
// is there but cannot be used.
Result<std::optional<Item>> Queue::Load(const std::string& path) const {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of a record fails the regular-file
  // test below.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Item>();
    return Errno("lstat", path);
  }
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxRecordBytes) return kErrQueueInvalidFile;
  bool too_large = false;
  auto text = ReadBoundedFile(path, kMaxRecordBytes, too_large);
  if (!text.ok()) return text.error();
  // The file may have grown since lstat, so the limit is applied again to what was actually read.
  if (too_large) return kErrQueueInvalidFile;
  std::string status;
  auto item = decodeFields(*text, status);
  if (!item.ok()) return Wrapf(item.error(), "archive_queue_invalid_json: {}");
  // validate runs before the status is parsed: a record with both a bad depth and an unknown
  // status reports the depth.
  if (Error err = validate(*item, path)) return err;
  if (Error err = setStatus(status, *item)) return err;
  return std::optional<Item>(std::move(*item));
}

// The path comes from the item's own ids, so the saved file passes the name check of a later load.
// The other values are not validated here.
Error Queue::Save(const Item& item) const {
  auto path = RecordPath(item.ClientID, item.JobID);
  if (!path.ok()) return path.error();
  return WriteStateFile(Dir, BaseName(*path), kTempPrefix, item.Encode());
}

Result<std::vector<std::string>> Queue::List() const {
  DIR* d = ::opendir(Dir.c_str());
  if (!d) {
    // A directory that does not exist yet counts as an empty queue, not as an error.
    if (errno == ENOENT) return std::vector<std::string>();
    return Errno("open", Dir);
  }
  std::vector<std::string> paths;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!EndsWith(name, ".json")) continue;
    std::string path = JoinPath(Dir, name);
    struct stat st {};
    // A file that vanished since readdir is skipped, as are directories and links. Other special
    // files stay in the list, and Load refuses them.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    paths.push_back(std::move(path));
  }
  ::closedir(d);
  // readdir promises no order. Sorting makes repeated listings agree, but the names are hashes, so
  // the order says nothing about when a job was filed.
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace pellomira::archive
