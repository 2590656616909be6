/*
 * Opens archives through libzip, classifies their entries, and separately checks the byte layout
 * of the file without libzip. CheckEntryRanges opens the path again as a RawFile, finds the
 * central directory from the file's tail, and builds one byte range per entry from the central and
 * local headers. Sorting those ranges exposes overlaps. The caller passes in the entry count it
 * got from libzip, so the two readings must agree on it.
 */
#include "archive/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "archive/errors.h"
#include "base/strings.h"

namespace pellomira::archive {
namespace {

Error zipError(zip_error_t* err) { return Errorf("zip: {}", zip_error_strerror(err)); }

// Reads a little-endian number: the bytes 50 4b 05 06 give 0x06054b50. The offset is not checked
// here, so callers first make sure that off + bytes fits in `b`.
uint64_t le(const std::string& b, size_t off, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
  return v;
}

// Owns the descriptor for positioned reads. A failed open shows only through ok(), and a failed
// fstat gives size 0, which findCentralDirectory rejects as too short.
class RawFile {
 public:
  explicit RawFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~RawFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  uint64_t Size() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  bool Read(uint64_t off, size_t n, std::string& out) const {
    out.assign(n, '\0');
    size_t got = 0;
    while (got < n) {
      // pread may return fewer bytes than asked for, so the loop goes on from `got`. Reaching the
      // end of the file before `n` bytes counts as failure.
      ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(off + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

 private:
  int fd_;
};

struct CentralDirectory {
  uint64_t entries = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
};

// Finds the end-of-central-directory record (and its ZIP64 form when the fields overflow).
bool findCentralDirectory(const RawFile& f, CentralDirectory& cd) {
  const uint64_t size = f.Size();
  // The record has 22 fixed bytes and a comment whose 16-bit length allows at most 65535 more, so
  // it must start within this tail.
  const uint64_t tail_len = std::min<uint64_t>(size, 22 + 65535);
  std::string tail;
  if (tail_len < 22 || !f.Read(size - tail_len, static_cast<size_t>(tail_len), tail)) return false;
  // Searches backwards from the last place where 22 bytes still fit: a 100-byte tail starts at i =
  // 78. Testing before the decrement lets the unsigned index reach 0 without wrapping.
  for (size_t i = tail.size() - 22 + 1; i-- > 0;) {
    if (le(tail, i, 4) != 0x06054b50) continue;
    cd.entries = le(tail, i + 10, 2);
    cd.size = le(tail, i + 12, 4);
    cd.offset = le(tail, i + 16, 4);
    // A field with all bits set means that the real value is in the ZIP64 record, reached through
    // the 20-byte locator just before this one.
    if (cd.entries != 0xffff && cd.size != 0xffffffff && cd.offset != 0xffffffff) return true;
    uint64_t eocd = size - tail_len + i;
    std::string locator, record;
    if (eocd < 20 || !f.Read(eocd - 20, 20, locator) || le(locator, 0, 4) != 0x07064b50) {
      return false;
    }
    if (!f.Read(le(locator, 8, 8), 56, record) || le(record, 0, 4) != 0x06064b50) return false;
    cd.entries = le(record, 32, 8);
    cd.size = le(record, 40, 8);
    cd.offset = le(record, 48, 8);
    return true;
  }
  return false;
}

}  // namespace

Error CheckEntryRanges(const std::string& path, zip_int64_t expected_entries) {
  RawFile f(path);
  CentralDirectory cd;
  if (!f.ok() || !findCentralDirectory(f, cd)) return kErrZipIntegrity;
  // The offset is compared first so that the subtraction after it cannot wrap below zero.
  if (cd.entries != static_cast<uint64_t>(expected_entries) || cd.offset > f.Size() ||
      cd.size > f.Size() - cd.offset) {
    return kErrZipIntegrity;
  }
  std::string dir;
  if (!f.Read(cd.offset, static_cast<size_t>(cd.size), dir)) return kErrZipIntegrity;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  size_t pos = 0;
  for (uint64_t i = 0; i < cd.entries; ++i) {
    if (pos + 46 > dir.size() || le(dir, pos, 4) != 0x02014b50) return kErrZipIntegrity;
    uint64_t compressed = le(dir, pos + 20, 4);
    uint64_t uncompressed = le(dir, pos + 24, 4);
    size_t name_len = le(dir, pos + 28, 2), extra_len = le(dir, pos + 30, 2);
    size_t comment_len = le(dir, pos + 32, 2);
    uint64_t local = le(dir, pos + 42, 4);
    size_t extra = pos + 46 + name_len;
    if (extra + extra_len + comment_len > dir.size()) return kErrZipIntegrity;
    // ZIP64 extended information: the overflowing fields, in this order.
    for (size_t e = extra; e + 4 <= extra + extra_len;) {
      size_t id = le(dir, e, 2), len = le(dir, e + 2, 2);
      size_t field = e + 4;
      // A field that runs past the extra area ends the scan, and the sizes and offset keep the
      // values they have so far.
      if (field + len > extra + extra_len) break;
      if (id == 0x0001) {
        auto take = [&](uint64_t& v) {
          if (v != 0xffffffff || field + 8 > e + 4 + len) return;
          v = le(dir, field, 8);
          field += 8;
        };
        // The order of these calls matters: take reads 8 bytes and moves on only for a value that
        // is 0xffffffff. If only the compressed size overflowed, it is therefore read from the
        // start of the field.
        take(uncompressed);
        take(compressed);
        take(local);
      }
      e += 4 + len;
    }
    std::string header;
    if (local > cd.offset || !f.Read(local, 30, header) || le(header, 0, 4) != 0x04034b50) {
      return kErrZipIntegrity;
    }
    // The lengths come from the local header, since they may differ from the central ones. With
    // local = 0, a 5-byte name, no extra data and 100 compressed bytes, end is 35 and the range is
    // 0 to 135, end excluded.
    uint64_t end = local + 30 + le(header, 26, 2) + le(header, 28, 2);
    if (compressed > cd.offset || end > cd.offset - compressed) return kErrZipIntegrity;
    ranges.emplace_back(local, end + compressed);
    pos = extra + extra_len + comment_len;
  }
  std::sort(ranges.begin(), ranges.end());
  // After sorting, comparing neighbours is enough. Ranges 0-135 and 135-200 pass, while 0-135 and
  // 100-200 fail; two entries with the same local header fail too, as a range is at least 30 bytes
  // long.
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].second) return kErrZipIntegrity;
  }
  return {};
}

Result<ZipArchive> OpenZip(const std::string& path) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!z) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    // The text is copied into the Error before zip_error_fini releases what the libzip object
    // holds.
    Error e = zipError(&err);
    zip_error_fini(&err);
    return e;
  }
  return ZipArchive(z);
}

Result<ZipEntryInfo> ZipEntry(zip_t* zip, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
    return zipError(zip_get_error(zip));
  }
  ZipEntryInfo info;
  info.name = st.name;
  info.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  info.compressed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
  info.method = (st.valid & ZIP_STAT_COMP_METHOD) ? st.comp_method : ZIP_CM_DEFAULT;
  info.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
  info.has_crc = (st.valid & ZIP_STAT_CRC) != 0;
  // Meaningful only when has_crc is set.
  info.crc = st.crc;
  // The name decides first; the attributes below can add the directory flag but do not clear it.
  info.dir = EndsWith(info.name, "/");
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip, index, 0, &opsys, &attributes) != 0) {
    return zipError(zip_get_error(zip));
  }
  if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) {
    // Unix systems keep the file mode in the upper 16 bits: 0xA1FF0000 shifts to 0xA1FF, whose
    // type bits 0xA000 are S_IFLNK.
    switch ((attributes >> 16) & S_IFMT) {
      case S_IFDIR:
        info.dir = true;
        break;
      case S_IFLNK:
        info.symlink = true;
        break;
      case S_IFBLK:
      case S_IFCHR:
      case S_IFIFO:
      case S_IFSOCK:
        info.special = true;
        break;
      default:  // regular, or no type recorded
        break;
    }
  } else if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT) {
    if (attributes & 0x10) info.dir = true;  // FILE_ATTRIBUTE_DIRECTORY
  }
  return info;
}

}  // namespace pellomira::archive
