/*
 * Turns libarchive's callback reading into a pull interface: Open, then Next for a header and Read
 * for that entry's data. Bytes flow from the file or the gzip decompressor through ReadSource,
 * which feeds them to the header track before libarchive parses them, while SkipSource moves the
 * file position and the track together. Next then combines libarchive's view of an entry with the
 * raw type flag the track noted at the same offset. That lookup works only while both count
 * offsets alike, so any new way of consuming input must also report to the track.
 */
#include "archive/tar_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pellomira::archive {
namespace {

// Created once and kept for the life of the process. It is null when the system has no such
// locale, and Utf8LocaleScope then changes nothing.
locale_t utf8CType() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

constexpr size_t kBlockSize = 256 * 1024;
// Matches none of the flags Next accepts, so an entry whose header was not seen becomes kOther.
constexpr unsigned char kUnknownType = 0xff;

// The size field: octal text, or base-256 when its first byte has the high bit set.
int64_t headerSize(const char* h) {
  const auto* field = reinterpret_cast<const unsigned char*>(h + 124);
  uint64_t value = 0;
  if (field[0] & 0x80) {
    for (int i = 1; i < 12; ++i) value = (value << 8) | field[i];
  } else {
    // Characters other than octal digits, such as padding spaces and NULs, are passed over:
    // "00000001750" gives 1000.
    for (int i = 0; i < 12; ++i) {
      if (field[i] >= '0' && field[i] <= '7') value = value * 8 + (field[i] - '0');
    }
  }
  // The cap keeps the result non-negative and leaves room for the + 511 rounding in OnHeader.
  return static_cast<int64_t>(std::min<uint64_t>(value, uint64_t{1} << 62));
}

// Headers that only carry names or attributes for the entry after them.
bool extensionHeader(unsigned char type) { return type == 'x' || type == 'L' || type == 'K'; }

}  // namespace

// Alternates between passing over entry data and filling one header block. The progress is kept in
// members, so a header may be split across two buffers.
void TarHeaderTrack::Feed(const char* data, size_t size) {
  while (size > 0) {
    if (skip_ > 0) {
      size_t n = static_cast<size_t>(std::min<int64_t>(skip_, static_cast<int64_t>(size)));
      skip_ -= static_cast<int64_t>(n);
      offset_ += static_cast<int64_t>(n);
      data += n;
      size -= n;
      continue;
    }
    size_t n = std::min(size, sizeof(block_) - filled_);
    std::memcpy(block_ + filled_, data, n);
    filled_ += n;
    offset_ += static_cast<int64_t>(n);
    data += n;
    size -= n;
    if (filled_ == sizeof(block_)) OnHeader();
  }
}

void TarHeaderTrack::OnHeader() {
  filled_ = 0;
  // All-zero blocks mark the end of an archive or pad it. They are not recorded, and skip_ stays
  // 0, so the next block is again examined as a header.
  if (std::all_of(block_, block_ + sizeof(block_), [](char c) { return c == 0; })) return;
  int64_t bytes = headerSize(block_);
  // Feed has already counted this block in offset_, so the header began 512 bytes earlier. Byte
  // 156 holds the type flag.
  headers_[offset_ - 512] = {static_cast<unsigned char>(block_[156]), bytes};
  // Data is padded to whole blocks: 1000 bytes take (1000 + 511) / 512 = 2 blocks, so 1024 bytes
  // pass before the next header.
  skip_ = (bytes + 511) / 512 * 512;
}

void TarHeaderTrack::Skip(int64_t size) {
  // A half-filled block or a skip beyond the current data means the track has lost its place. It
  // never recovers, and EntryType answers unknown from then on.
  if (filled_ != 0 || size > skip_) {
    broken_ = true;  // a header went by unseen
    return;
  }
  skip_ -= size;
  offset_ += size;
}

unsigned char TarHeaderTrack::EntryType(int64_t offset) const {
  if (broken_) return kUnknownType;
  for (;;) {
    auto it = headers_.find(offset);
    if (it == headers_.end()) return kUnknownType;
    if (!extensionHeader(it->second.type)) return it->second.type;
    // Steps over an extension header and its padded data. An 'x' header at 0 with 100 data bytes
    // leads to 0 + 512 + 512 = 1024, where the next header is looked up. The offset grows at each
    // step, so the walk ends.
    offset += 512 + (it->second.data_bytes + 511) / 512 * 512;
  }
}

Utf8LocaleScope::Utf8LocaleScope() {
  // uselocale affects only the calling thread, so the scope must end on the thread where it began.
  if (locale_t loc = utf8CType()) previous_ = uselocale(loc);
}

Utf8LocaleScope::~Utf8LocaleScope() {
  if (previous_) uselocale(previous_);
}

TarReader::~TarReader() {
  // Freed before the descriptor is closed, because its callbacks use fd_ and this object.
  archive_.reset();
  if (fd_ >= 0) ::close(fd_);
}

Error TarReader::LastError() const {
  // An error from the source is returned as it was, rather than as libarchive's text for it.
  if (source_err_) return source_err_;
  const char* text = archive_error_string(archive_.get());
  return Errorf("tar: {}", text ? text : "unknown error");
}

Result<std::unique_ptr<TarReader>> TarReader::Open(const std::string& path, bool gzip) {
  std::unique_ptr<TarReader> r(new TarReader());
  r->archive_.reset(archive_read_new());
  if (!r->archive_) return Error::New("tar: out of memory");
  struct archive* a = r->archive_.get();
  archive_read_support_format_tar(a);
  if (gzip) {
    auto file = GzipFile::Open(path);
    if (!file.ok()) return file.error();
    r->gzip_ = std::move(*file);
  } else {
    r->path_ = path;
    r->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (r->fd_ < 0) return Errno("open", path);
  }
  r->buf_ = std::make_unique<char[]>(kBlockSize);
  // The callbacks receive this raw pointer. It stays valid after the return because the reader
  // lives on the heap and only the unique_ptr moves.
  archive_read_set_callback_data(a, r.get());
  archive_read_set_read_callback(a, &TarReader::ReadSource);
  // A plain file skips the data it does not need (sparse files may declare terabytes).
  if (!gzip) archive_read_set_skip_callback(a, &TarReader::SkipSource);
  // Opening may already read input, so the buffer and callbacks must be in place by now.
  if (archive_read_open1(a) != ARCHIVE_OK) return r->LastError();
  return r;
}

la_int64_t TarReader::SkipSource(struct archive*, void* self, la_int64_t request) {
  auto* r = static_cast<TarReader*>(self);
  // Returning 0 says nothing was skipped, and libarchive then reads the bytes instead, which still
  // takes them through the track.
  if (request <= 0 || ::lseek(r->fd_, request, SEEK_CUR) < 0) return 0;
  r->track_.Skip(request);
  return request;
}

// Every byte libarchive sees passes the header track first.
la_ssize_t TarReader::ReadSource(struct archive* a, void* self, const void** buffer) {
  auto* r = static_cast<TarReader*>(self);
  Result<size_t> n = size_t{0};
  if (r->gzip_) {
    n = r->gzip_->Read(r->buf_.get(), kBlockSize);
  } else {
    ssize_t got;
    do {
      got = ::read(r->fd_, r->buf_.get(), kBlockSize);
    } while (got < 0 && errno == EINTR);
    n = got < 0 ? Result<size_t>(Errno("read", r->path_))
                : Result<size_t>(static_cast<size_t>(got));
  }
  if (!n.ok()) {
    // Kept for LastError, since libarchive itself carries only a number and a text.
    r->source_err_ = n.error();
    archive_set_error(a, EIO, "%s", n.error().message().c_str());
    return -1;
  }
  r->track_.Feed(r->buf_.get(), *n);
  *buffer = r->buf_.get();
  // A count of 0 tells libarchive that the input has ended.
  return static_cast<la_ssize_t>(*n);
}

Result<bool> TarReader::Next(Entry& entry) {
  struct archive_entry* e = nullptr;
  int rc = archive_read_next_header(archive_.get(), &e);
  if (rc == ARCHIVE_EOF) return false;
  // ARCHIVE_WARN still delivers a complete header (for example a name that needed conversion).
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return LastError();
  const char* name = archive_entry_pathname(e);
  entry.name = name ? name : "";
  entry.size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
  // Only the type flags of regular files and directories are accepted, whatever libarchive
  // makes of the others.
  unsigned char raw = track_.EntryType(archive_read_header_position(archive_.get()));
  mode_t type = archive_entry_filetype(e);
  // A hard link can be reported with a regular file type, so it is tested separately and ends up
  // as kOther.
  bool hardlink = archive_entry_hardlink(e) != nullptr;
  if (!hardlink && (raw == '0' || raw == 0) && (type == AE_IFREG || type == AE_IFDIR)) {
    entry.kind = type == AE_IFREG ? Kind::kFile : Kind::kDir;  // "name/" is an old directory
  } else if (!hardlink && raw == '5' && type == AE_IFDIR) {
    entry.kind = Kind::kDir;
  } else {
    entry.kind = Kind::kOther;
  }
  return true;
}

Result<size_t> TarReader::Read(char* buf, size_t size) {
  la_ssize_t n = archive_read_data(archive_.get(), buf, size);
  // Unlike in Next, a warning counts as a failure here, because libarchive's warning code is
  // negative too.
  if (n < 0) return LastError();
  return static_cast<size_t>(n);
}

}  // namespace pellomira::archive
