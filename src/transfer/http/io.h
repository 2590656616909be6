// Byte streams as the transfers see them: a pull source and a sink, shared by the HTTP download
// and the DCC receiver.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/error.h"

namespace pellomira::transfer {

// The end of a stream, as Go's io.EOF.
inline const Error kEOF = Error::Sentinel("EOF");

// Outcome of one read or write: the byte count and, possibly together with it, an error.
struct IOResult {
  size_t n = 0;
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most buf.size() bytes. Returns n > 0, or an error (kEOF at the end of the stream);
  // both may come together.
  virtual IOResult Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data`, or reports how much was written before the error.
  virtual IOResult Write(std::string_view data) = 0;
};

}  // namespace pellomira::transfer
