// The 7-Zip driver: finding the program, its fixed command lines, bounded collection of its
// output, and the parser of its technical listing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/limits.h"
#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace pellomira::archive {

// One validated listing record.
struct SevenZipEntry {
  std::string name;  // the entry path as listed
  int64_t size = 0;  // uncompressed bytes
  bool dir = false;
  bool has_crc = false;  // the listing gave a CRC-32 for the data
  uint32_t crc = 0;
};

// A byte buffer that refuses, with kErr7ZipOutputLimit, any addition that would make it longer
// than `maximum`.
class BoundedBuffer {
 public:
  explicit BoundedBuffer(size_t maximum) : maximum_(maximum) {}
  Error Write(std::string_view data);
  const std::string& Data() const { return data_; }
  // A process output sink that writes into this buffer (which must outlive the process).
  OutputSink Sink();

 private:
  size_t maximum_;
  std::string data_;
};

inline constexpr size_t kListOutputLimit = 16 * 1024 * 1024;
inline constexpr size_t kTestOutputLimit = 8192;
inline constexpr size_t kErrorOutputLimit = 8192;
inline constexpr int kMaxListedEntries = 2048;

// The first of "7zz" and "7z" on the executable search path, else kErr7ZipMissing.
Result<std::string> SevenZipBinary();

// The command lines (program first). `archive` must be absolute.
std::vector<std::string> SevenZipTestCommand(const std::string& program,
                                             const std::string& archive);
std::vector<std::string> SevenZipListCommand(const std::string& program,
                                             const std::string& archive);
std::vector<std::string> SevenZipExtractFileCommand(const std::string& program,
                                                    const std::string& archive,
                                                    const std::string& entry);
// Streams the data of every file of the archive, in archive order, to standard output.
std::vector<std::string> SevenZipExtractAllCommand(const std::string& program,
                                                   const std::string& archive);

// Runs the list command; returns its standard output (at most 16 MiB). Errors: the process
// error (kErr7ZipOutputLimit when the output is too long), ctx.Err() when cancelled.
Result<std::string> RunSevenZipList(const Context& ctx, const std::string& program,
                                    const std::string& archive);
// Runs the test command of a volume set. Errors as RunSevenZipList.
Error RunSevenZipTest(const Context& ctx, const std::string& program, const std::string& archive);

// Validates a technical listing ("7z l -slt -ba"). `multi_volume` allows entries split across
// volumes. Errors: kErrInvalidListing (also with "record=N malformed_field" or
// "record=N duplicate_field"), kErrTooManyEntries, kErrUnsafePath, kErrEncryptedUnsupported,
// kErrSpecialEntry, kErrDirectoryWithData, kErrUncompressedLimit.
Result<std::vector<SevenZipEntry>> ParseSevenZipList(std::string_view listing, Limits limits,
                                                     bool multi_volume);

// The absolute form of a path (joined with the working directory and cleaned).
std::string AbsolutePath(const std::string& path);

}  // namespace pellomira::archive
