/*
 * Decompresses a gzip file piece by piece, treating several members in a row as one stream. Read
 * refills the input buffer through Fill when it runs dry, and StartMember resets the decoder
 * between members. The flags eof_, member_done_ and started_ carry the position from one Read to
 * the next.
 */
#include "archive/gzip_reader.h"

#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace pellomira::archive {

struct GzipFile::State {
  inflate_state inflate;
  std::vector<uint8_t> in = std::vector<uint8_t>(256 * 1024);
};

Result<std::unique_ptr<GzipFile>> GzipFile::Open(const std::string& path) {
  std::unique_ptr<GzipFile> g(new GzipFile());
  g->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (g->fd_ < 0) return Errno("open", path);
  g->path_ = path;
  g->state_ = std::make_unique<State>();
  g->StartMember();
  g->state_->inflate.avail_in = 0;
  return g;
}

GzipFile::~GzipFile() {
  if (fd_ >= 0) ::close(fd_);
}

// isal_inflate_init clears the input pointer and count, so both are saved and put back; otherwise
// bytes of the next member already in the buffer would be lost. crc_flag is set after the call
// because it is cleared too.
void GzipFile::StartMember() {
  inflate_state& s = state_->inflate;
  uint8_t* next = s.next_in;
  uint32_t avail = s.avail_in;
  isal_inflate_init(&s);
  s.crc_flag = ISAL_GZIP;
  s.next_in = next;
  s.avail_in = avail;
  member_done_ = false;
}

// Overwrites the buffer from its start, so it may run only once avail_in is 0.
Error GzipFile::Fill() {
  inflate_state& s = state_->inflate;
  for (;;) {
    ssize_t n = ::read(fd_, state_->in.data(), state_->in.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno("read", path_);
    if (n == 0) eof_ = true;
    s.next_in = state_->in.data();
    s.avail_in = static_cast<uint32_t>(n);
    return {};
  }
}

Result<size_t> GzipFile::Read(char* buf, size_t size) {
  inflate_state& s = state_->inflate;
  for (;;) {
    if (s.avail_in == 0 && !eof_) {
      if (Error err = Fill()) return err;
    }
    if (member_done_) {
      // Another member may follow; anything else after a member is not gzip.
      if (s.avail_in == 0 && eof_) return size_t{0};
      StartMember();
    }
    if (!started_ && s.avail_in == 0 && eof_) return Error::New("gzip: invalid header");
    started_ = true;
    s.next_out = reinterpret_cast<uint8_t*>(buf);
    s.avail_out = static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX));
    int rc = isal_inflate(&s);
    if (rc == ISAL_INVALID_WRAPPER || rc == ISAL_UNSUPPORTED_METHOD) {
      return Error::New("gzip: invalid header");
    }
    if (rc == ISAL_INCORRECT_CHECKSUM) return Error::New("gzip: invalid checksum");
    if (rc != ISAL_DECOMP_OK) return Error::New("gzip: corrupt data");
    size_t produced = size - s.avail_out;
    // Output from this call is still returned first; the next Read acts on the flag.
    if (s.block_state == ISAL_BLOCK_FINISH) member_done_ = true;
    if (produced > 0) return produced;
    // Without this test a truncated file would loop here forever, with no input left and no
    // output.
    if (!member_done_ && s.avail_in == 0 && eof_) {
      return Error::New("gzip: unexpected end of data");
    }
  }
}

}  // namespace pellomira::archive
