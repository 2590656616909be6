/*
 * Builds the 7-Zip command lines, runs the list and test commands with bounded output, and turns a
 * listing into checked entries. The text that RunSevenZipList returns goes to ParseSevenZipList,
 * which cuts it into records, splits each into a field map and checks that map before an entry is
 * made. The running total of file bytes passes from record to record, so the size limit covers the
 * whole archive. The first bad record refuses the entire listing; no partial result is returned.
 */
#include "archive/sevenzip.h"

#include <unistd.h>

#include <map>

#include "archive/errors.h"
#include "archive/names.h"
#include "base/files.h"
#include "base/strings.h"

namespace pellomira::archive {
namespace {

// The record number counts from one, as in "record=3 duplicate_field".
Error malformed(int record, std::string_view what) {
  return Error::Wrap(kErrInvalidListing,
                     fmt::format("archive_invalid_7zip_listing: record={} {}", record, what));
}

// The first letter of a Unix mode string gives the type: link, character device, block device,
// pipe or socket.
bool isLinkOrDeviceMode(std::string_view text) {
  return !text.empty() && std::string_view("lcbps").find(text[0]) != std::string_view::npos;
}

bool absentOrDash(const std::map<std::string, std::string>& fields, const char* key) {
  auto it = fields.find(key);
  return it == fields.end() || it->second.empty() || it->second == "-";
}

// Signs are refused before parsing, so "+5" and "-0" fail too. `out` changes only on success.
bool parseSize(const std::string& text, int64_t& out) {
  if (text.empty() || text[0] == '+' || text[0] == '-') return false;
  long long v = 0;
  if (!ParseInt64(text, v) || v < 0) return false;
  out = v;
  return true;
}

// Takes exactly eight hex digits in either case: "0000001F" gives 31. An empty value fails, which
// leaves the entry without a checksum.
bool parseCRC(const std::string& text, uint32_t& out) {
  if (text.size() != 8) return false;
  uint32_t v = 0;
  for (char c : text) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                     : -1;
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  out = v;
  return true;
}

// Splits one record into its fields.
Result<std::map<std::string, std::string>> recordFields(std::string_view record, int number) {
  std::map<std::string, std::string> fields;
  for (const std::string& line : Split(record, "\n")) {
    // The first " =" divides the line, so a value may hold another one: "Path = a = b" gives the
    // key "Path" and the value "a = b". "CRC =" is a valid empty value, while "Path =x" is refused
    // for its missing space.
    size_t eq = line.find(" =");
    if (eq == std::string::npos) return malformed(number, "malformed_field");
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 2);
    if (key.empty() || Trim(key) != key || (!value.empty() && value[0] != ' ')) {
      return malformed(number, "malformed_field");
    }
    // With a repeated key it would be unclear which value holds, so the record is refused instead
    // of picking one.
    if (fields.count(key)) return malformed(number, "duplicate_field");
    fields.emplace(std::move(key), value.empty() ? std::string() : value.substr(1));
  }
  return fields;
}

// Checks one record's fields and fills `entry`; `total` holds the file bytes before it.
Error checkRecord(const std::map<std::string, std::string>& f, const Limits& limits,
                  bool multi_volume, int64_t total, SevenZipEntry& entry) {
  auto get = [&](const char* key) -> const std::string* {
    auto it = f.find(key);
    return it == f.end() ? nullptr : &it->second;
  };
  const std::string* path = get("Path");
  if (!path || path->empty()) return kErrUnsafePath;
  // As a command-line argument, such a name would be read by 7-Zip as a switch or a list file, not
  // as an entry.
  if ((*path)[0] == '-' || (*path)[0] == '@') return kErrUnsafePath;
  if (auto clean = ValidName(*path); !clean.ok()) return clean.error();

  const std::string* encrypted = get("Encrypted");
  // A missing field is treated like an encrypted entry; only an explicit "-" passes.
  if (!encrypted || *encrypted != "-") return kErrEncryptedUnsupported;

  for (const char* key : {"Symbolic Link", "Hard Link", "Copy Link", "Reparse", "Anti",
                          "Alternate Stream", "Is Alt Stream"}) {
    if (!absentOrDash(f, key)) return kErrSpecialEntry;
  }
  for (const char* key : {"Split Before", "Split After"}) {
    const std::string* v = get(key);
    // A file that continues across volumes is normal in a multi-volume archive, so "+" is accepted
    // there. `v` is not null when it is read, because absentOrDash is true for a missing field.
    if (!absentOrDash(f, key) && !(multi_volume && *v == "+")) return kErrSpecialEntry;
  }
  const std::string* attributes = get("Attributes");
  if (attributes && !attributes->empty()) {
    std::vector<std::string> parts = Fields(*attributes);
    if (!parts.empty() && parts[0].find('L') != std::string::npos) return kErrSpecialEntry;
  }
  if (const std::string* mode = get("Mode"); mode && isLinkOrDeviceMode(*mode)) {
    return kErrSpecialEntry;
  }
  // This comes after the Mode check, so a record with a link mode and no attributes is reported as
  // a special entry.
  if (!attributes) return kErrInvalidListing;
  for (const std::string& part : Fields(*attributes)) {
    // Ten characters is the length of a full mode string, as in "lrwxrwxrwx"; the length test
    // keeps short attribute groups from being taken for one.
    if (part.size() == 10 && isLinkOrDeviceMode(part)) return kErrSpecialEntry;
  }

  const std::string* folder = get("Folder");
  bool dir = StartsWith(*attributes, "D") || (folder && *folder == "+");
  // The two signs of a directory must agree: attributes starting with "D" beside a Folder of "-"
  // are refused, and so is any Folder text other than "+" or "-".
  if (folder && !folder->empty() && *folder != (dir ? "+" : "-")) return kErrInvalidListing;

  const std::string* size_text = get("Size");
  int64_t size = 0;
  if (!size_text || !parseSize(*size_text, size)) return kErrInvalidListing;
  if (dir && size != 0) return kErrDirectoryWithData;
  // Comparing with what is left avoids a sum that could overflow. With a total limit of 100 and 70
  // bytes already counted, a file of 30 passes and one of 31 does not.
  if (!dir && (size > limits.MaxFileBytes || size > limits.MaxTotalBytes - total)) {
    return kErrUncompressedLimit;
  }
  entry.name = *path;
  entry.size = dir ? 0 : size;
  entry.dir = dir;
  if (const std::string* crc = get("CRC")) entry.has_crc = parseCRC(*crc, entry.crc);
  return {};
}

// Output is collected even when `out` is null, so the limit holds there as well. `out` is set only
// after the process succeeded.
Error runBounded(const Context& ctx, const std::vector<std::string>& command, size_t out_limit,
                 std::string* out) {
  BoundedBuffer stdout_buf(out_limit);
  BoundedBuffer stderr_buf(kErrorOutputLimit);
  Error err = RunProcess(ctx, command, stdout_buf.Sink(), stderr_buf.Sink());
  if (err) return err;
  if (out) *out = stdout_buf.Data();
  return {};
}

}  // namespace

Error BoundedBuffer::Write(std::string_view data) {
  // The held size never exceeds the maximum through this method, so the subtraction cannot wrap. A
  // chunk that does not fit is refused whole: with 8 of 10 bytes held, 2 more fit and 3 add
  // nothing.
  if (data.size() > maximum_ - data_.size()) return kErr7ZipOutputLimit;
  data_.append(data);
  return {};
}

OutputSink BoundedBuffer::Sink() {
  // The sink keeps a pointer to this buffer, which must therefore outlive it and stay in place.
  return [this](std::string_view chunk) { return Write(chunk); };
}

Result<std::string> SevenZipBinary() {
  for (const char* name : {"7zz", "7z"}) {
    auto found = LookPath(name);
    if (found.ok()) return *found;
  }
  return kErr7ZipMissing;
}

std::vector<std::string> SevenZipTestCommand(const std::string& program,
                                             const std::string& archive) {
  // The -p switch supplies a password up front, so 7-Zip does not stop to ask for one; -bso0 and
  // -bsp0 turn off normal and progress output.
  return {program, "t", "-p-", "-bso0", "-bsp0", archive};
}

std::vector<std::string> SevenZipListCommand(const std::string& program,
                                             const std::string& archive) {
  // -slt prints the "key = value" lines that recordFields reads, -ba drops the banner and headers
  // around them, and -sccUTF-8 matches the encoding check in ParseSevenZipList.
  return {program, "l", "-slt", "-ba", "-sccUTF-8", "-p-", "-bsp0", archive};
}

std::vector<std::string> SevenZipExtractFileCommand(const std::string& program,
                                                    const std::string& archive,
                                                    const std::string& entry) {
  // -spd turns off wildcard matching, so an entry named "a*.txt" selects only itself.
  return {program, "x", "-so", "-spd", "-sccUTF-8", "-p-", "-bsp0", archive, entry};
}

std::vector<std::string> SevenZipExtractAllCommand(const std::string& program,
                                                   const std::string& archive) {
  // With -so the contents of all files arrive as one stream without separators, so a reader needs
  // the listed sizes to tell them apart.
  return {program, "x", "-so", "-sccUTF-8", "-p-", "-bsp0", archive};
}

Result<std::string> RunSevenZipList(const Context& ctx, const std::string& program,
                                    const std::string& archive) {
  std::string out;
  if (Error err = runBounded(ctx, SevenZipListCommand(program, archive), kListOutputLimit, &out)) {
    return err;
  }
  return out;
}

Error RunSevenZipTest(const Context& ctx, const std::string& program, const std::string& archive) {
  return runBounded(ctx, SevenZipTestCommand(program, archive), kTestOutputLimit, nullptr);
}

Result<std::vector<SevenZipEntry>> ParseSevenZipList(std::string_view listing, Limits limits,
                                                     bool multi_volume) {
  limits = WithDefaults(limits);
  if (listing.empty() || listing.size() > kListOutputLimit ||
      listing.find('\0') != std::string_view::npos || !ValidUTF8(listing)) {
    return kErrInvalidListing;
  }
  // Line ends are unified first because records are split at "\n\n". Trimming removes trailing
  // blank lines, which would otherwise count as a further record against the entry limit.
  std::string text = Trim(ReplaceAll(listing, "\r\n", "\n"));
  std::vector<std::string> records = Split(text, "\n\n");
  if (static_cast<int64_t>(records.size()) > limits.MaxEntries ||
      records.size() > static_cast<size_t>(kMaxListedEntries)) {
    return kErrTooManyEntries;
  }
  std::vector<SevenZipEntry> entries;
  int64_t total = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    int number = static_cast<int>(i) + 1;
    if (Trim(records[i]).empty()) continue;  // a listing of white space only
    auto fields = recordFields(records[i], number);
    if (!fields.ok()) return fields.error();
    SevenZipEntry entry;
    if (Error err = checkRecord(*fields, limits, multi_volume, total, entry)) return err;
    // Added only after checkRecord accepted the size, so the total stays within MaxTotalBytes.
    if (!entry.dir) total += entry.size;
    entries.push_back(std::move(entry));
  }
  // Reached without entries when the listing was only white space.
  if (entries.empty()) return kErrInvalidListing;
  return entries;
}

std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  char cwd[4096];
  // If the working directory cannot be read, or does not fit the buffer, the result is the cleaned
  // input and may still be relative.
  if (!::getcwd(cwd, sizeof cwd)) return CleanPath(path);
  return JoinPath(cwd, path);
}

}  // namespace pellomira::archive
