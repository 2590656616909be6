// A gzip decompressor over a file (ISA-L's inflate, several times faster than zlib's, which
// matters because a compressed TAR is decompressed twice: once for the estimate, once to
// extract). Internal to the archive subsystem.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"

namespace pellomira::archive {

class GzipFile {
 public:
  // Opens the file. Errors: the open error.
  static Result<std::unique_ptr<GzipFile>> Open(const std::string& path);
  ~GzipFile();
  GzipFile(const GzipFile&) = delete;
  GzipFile& operator=(const GzipFile&) = delete;

  // Decompresses up to `size` bytes: the count, 0 at the end of the last member, or an error:
  // "gzip: invalid header", "gzip: invalid checksum", "gzip: corrupt data",
  // "gzip: unexpected end of data", or the read error.
  Result<size_t> Read(char* buf, size_t size);

 private:
  GzipFile() = default;
  Error Fill();
  void StartMember();

  struct State;
  std::unique_ptr<State> state_;
  std::string path_;
  int fd_ = -1;
  bool eof_ = false;
  bool member_done_ = false;
  bool started_ = false;
};

}  // namespace pellomira::archive
