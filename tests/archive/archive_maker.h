// Makes archives for the tests: with the real tools (zip, tar, 7zz), with the libzip and
// libarchive writers, and byte by byte for ZIPs whose headers lie.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "base/sha256.h"
#include "support/temp_dir.h"

namespace pellomira::archive::testing {

using pellomira::testing::Exists;
using pellomira::testing::ReadFileOrEmpty;
using pellomira::testing::TempDir;

// Runs a tool inside `cwd`; fails the test when it fails.
inline void RunTool(const std::string& cwd, std::vector<std::string> argv) {
  // The script is a constant; directory and tool arguments arrive as positional parameters, so
  // spaces or quotes in them are not parsed by the shell. "sh" fills $0, `cwd` becomes $1, and
  // after the shift "$@" holds just the tool's argv. With exec the tool replaces the shell, so its
  // exit status is the one reported.
  std::vector<std::string> cmd = {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", cwd};
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  std::string err;
  Error e = RunProcess(Context::Background(), cmd, nullptr, [&](std::string_view c) {
    err.append(c);
    return Error{};
  });
  // A failed ASSERT returns from this helper only. The calling test is marked as failed but runs
  // on.
  ASSERT_TRUE(e.ok()) << argv[0] << ": " << e.message() << "\n" << err;
}

inline std::string FileSha256(const std::string& path) { return Sha256Hex(ReadFileOrEmpty(path)); }

// Creates missing parent directories and replaces existing content, so a test can call it again on
// the same path to modify a file. It returns void because the ASSERT macros need that.
inline void WriteBytes(const std::string& path, const std::string& data) {
  ASSERT_TRUE(MkdirAll(DirName(path), 0755).ok());
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

// Every path below `dir` (relative, directories with a trailing "/") with file contents.
inline std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The error_code forms keep the walk from throwing: a missing `dir` gives an empty map, and an
  // error on the way ends the loop with what was found so far. Directory symlinks are not
  // descended into.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = std::filesystem::relative(it->path(), dir).string();
    // Must come before the directory test, because is_directory() follows links and would report a
    // link to a directory as a directory.
    if (it->is_symlink()) {
      out[rel] = "<symlink>";
    } else if (it->is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = ReadFileOrEmpty(it->path().string());
    }
  }
  return out;
}

// Deterministic bytes that compress only somewhat (so ratios stay realistic).
inline std::string Payload(size_t n, uint32_t seed) {
  // The same `n` and `seed` give the same string, since unsigned arithmetic wraps in a defined
  // way. Letters are taken from bit 16 upwards because the low bits of such a generator repeat
  // quickly. With seven letters, 'a' to 'g', the data shrinks under compression without
  // collapsing.
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>('a' + ((x >> 16) % 7));
  }
  return s;
}

// libzip writer.
class ZipWriter {
 public:
  // An existing file at `path` is discarded. The new archive is written by Close(), so a test has
  // to call it, or end the writer's scope, before reading the file.
  explicit ZipWriter(const std::string& path) {
    int err = 0;
    zip_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(zip_, nullptr);
  }
  ~ZipWriter() { Close(); }
  // Adds a file; `mode` (with its type bits) becomes the Unix external attributes when given.
  ZipWriter& File(const std::string& name, const std::string& data, uint32_t mode = 0,
                  bool store = false) {
    data_.push_back(data);
    // The final 0 leaves the buffer owned by `data_`; libzip must not free it.
    zip_source_t* src = zip_source_buffer(zip_, data_.back().data(), data_.back().size(), 0);
    zip_int64_t idx = zip_file_add(zip_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(idx, 0) << zip_strerror(zip_);
    if (store) zip_set_file_compression(zip_, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    if (mode) {
      // Unix mode bits occupy the upper half of the 32-bit attributes. A symlink mode of 0120777,
      // for example, becomes 0xA1FF0000.
      zip_file_set_external_attributes(zip_, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       mode << 16);
    }
    return *this;
  }
  ZipWriter& Dir(const std::string& name) {
    EXPECT_GE(zip_dir_add(zip_, name.c_str(), ZIP_FL_ENC_UTF_8), 0);
    return *this;
  }
  // The entry must have been added before. For an unknown name zip_name_locate returns -1, which
  // the cast turns into an index out of range, and the expectation fails.
  ZipWriter& Encrypt(const std::string& name, const char* password) {
    zip_int64_t idx = zip_name_locate(zip_, name.c_str(), 0);
    EXPECT_EQ(
        zip_file_set_encryption(zip_, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, password), 0);
    return *this;
  }
  // Clearing the handle makes a second call do nothing, so the destructor may follow an explicit
  // Close().
  void Close() {
    if (zip_) {
      EXPECT_EQ(zip_close(zip_), 0);
    }
    zip_ = nullptr;
  }

 private:
  zip_t* zip_ = nullptr;
  std::list<std::string> data_;  // stable addresses: libzip reads them at close
};

// libarchive writer for TAR (optionally gzip-compressed) with any entry type.
class TarWriter {
 public:
  TarWriter(const std::string& path, bool gzip) {
    a_ = archive_write_new();
    archive_write_set_format_pax_restricted(a_);
    if (gzip) archive_write_add_filter_gzip(a_);
    EXPECT_EQ(archive_write_open_filename(a_, path.c_str()), ARCHIVE_OK);
  }
  ~TarWriter() { Close(); }
  // `link` is the target of a symlink or, for a regular file, turns the entry into a hard link;
  // other types ignore it. `declared` overrides the size in the header, and a negative value means
  // the length of `data`.
  TarWriter& Entry(const std::string& name, mode_t type, const std::string& data = "",
                   const std::string& link = "", int64_t declared = -1) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, 0644);
    if (type == AE_IFLNK) archive_entry_set_symlink(e, link.c_str());
    if (type == AE_IFREG && !link.empty()) archive_entry_set_hardlink(e, link.c_str());
    if (type == AE_IFCHR) archive_entry_set_rdev(e, makedev(1, 3));
    archive_entry_set_size(e, declared >= 0 ? declared : static_cast<int64_t>(data.size()));
    EXPECT_EQ(archive_write_header(a_, e), ARCHIVE_OK) << archive_error_string(a_);
    if (!data.empty()) archive_write_data(a_, data.data(), data.size());
    archive_entry_free(e);
    return *this;
  }
  TarWriter& File(const std::string& name, const std::string& data) {
    return Entry(name, AE_IFREG, data);
  }
  // Closing writes the end of the archive and flushes the filter, so the file is complete only
  // after this. Repeated calls return at once.
  void Close() {
    if (!a_) return;
    archive_write_close(a_);
    archive_write_free(a_);
    a_ = nullptr;
  }

 private:
  struct archive* a_ = nullptr;
};

// Raw deflate of `data`.
inline std::string Deflate(const std::string& data) {
  z_stream z{};
  // Negative window bits select a raw stream without zlib header and checksum, which is the form
  // ZIP entries hold.
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The bound is asked for after deflateInit2 because it depends on the chosen settings. A buffer
  // of that size lets the single Z_FINISH call complete; the string is then cut to the bytes
  // produced.
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline uint32_t Crc32(const std::string& data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// A ZIP built byte by byte, so that its headers can say anything.
struct RawZipEntry {
  std::string name;
  std::string stored;   // the bytes placed in the archive (already compressed)
  uint16_t method = 8;  // 0 stored, 8 deflate
  uint32_t crc = 0;
  uint64_t size = 0;            // declared uncompressed size
  uint64_t compressed = ~0ull;  // declared compressed size; default: stored.size()
  uint32_t unix_mode = 0100644;
  // When >= 0, the central record points at the local header of that earlier entry.
  int share_local_of = -1;

  // Gives a consistent entry: checksum and size describe the uncompressed `data`, while method and
  // compressed size keep their defaults. Tests can then alter single fields to make the headers
  // lie.
  static RawZipEntry Deflated(const std::string& name, const std::string& data) {
    RawZipEntry e;
    e.name = name;
    e.stored = Deflate(data);
    e.crc = Crc32(data);
    e.size = data.size();
    return e;
  }
};

// Writes local headers and data to `out` while collecting the central records separately, then
// appends those and the end record. Declared values are copied without being checked against the
// stored bytes.
inline std::string BuildRawZip(const std::vector<RawZipEntry>& entries) {
  auto le16 = [](std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
  };
  auto le32 = [&](std::string& s, uint32_t v) {
    le16(s, v & 0xffff);
    le16(s, v >> 16);
  };
  std::string out, central;
  std::vector<uint32_t> offsets;
  for (const RawZipEntry& e : entries) {
    // Sizes are narrowed to 32 bits and no ZIP64 fields are written, so a declared size of 2^32 +
    // 5 would appear as 5.
    uint32_t comp = static_cast<uint32_t>(e.compressed == ~0ull ? e.stored.size() : e.compressed);
    uint32_t offset = static_cast<uint32_t>(out.size());
    // The index must name an earlier entry, as `offsets` holds only those. Nothing is added to
    // `out`, so this entry's `stored` bytes are not used and two central records refer to the same
    // data.
    if (e.share_local_of >= 0) {
      offset = offsets[static_cast<size_t>(e.share_local_of)];
    } else {
      le32(out, 0x04034b50);
      le16(out, 20);
      le16(out, 0x0800);  // UTF-8 names
      le16(out, e.method);
      le16(out, 0);
      le16(out, 0x21);
      le32(out, e.crc);
      le32(out, comp);
      le32(out, static_cast<uint32_t>(e.size));
      le16(out, static_cast<uint32_t>(e.name.size()));
      le16(out, 0);
      out += e.name;
      out += e.stored;
    }
    // Pushed for sharing entries too, so that positions in `offsets` stay equal to positions in
    // `entries`.
    offsets.push_back(offset);
    le32(central, 0x02014b50);
    le16(central, (3 << 8) | 20);  // made by Unix
    le16(central, 20);
    le16(central, 0x0800);
    le16(central, e.method);
    le16(central, 0);
    le16(central, 0x21);
    le32(central, e.crc);
    le32(central, comp);
    le32(central, static_cast<uint32_t>(e.size));
    le16(central, static_cast<uint32_t>(e.name.size()));
    le16(central, 0);
    le16(central, 0);
    le16(central, 0);
    le16(central, 0);
    // The default mode 0100644 becomes 0x81A40000: file type and permissions sit in the upper 16
    // bits.
    le32(central, e.unix_mode << 16);
    le32(central, offset);
    central += e.name;
  }
  // Has to be taken before the central records are appended, since it is where they start.
  uint32_t central_offset = static_cast<uint32_t>(out.size());
  out += central;
  le32(out, 0x06054b50);
  le16(out, 0);
  le16(out, 0);
  le16(out, static_cast<uint32_t>(entries.size()));
  le16(out, static_cast<uint32_t>(entries.size()));
  le32(out, static_cast<uint32_t>(central.size()));
  le32(out, central_offset);
  le16(out, 0);
  return out;
}

// One 512-byte ustar header; sizes above the octal range use the base-256 form.
inline std::string TarHeader(const std::string& name, char type, uint64_t size) {
  // Returns the header alone; the caller supplies the data and its padding. Zero filling ends
  // short names and the numeric fields with NUL.
  std::string h(512, '\0');
  h.replace(0, std::min<size_t>(name.size(), 100), name.substr(0, 100));
  // Fills len - 1 zero-padded digits from the right and leaves the field's last byte as it was.
  // For 0644 in 8 bytes that gives "0000644"; digits that do not fit are dropped.
  auto octal = [&](size_t off, size_t len, uint64_t v) {
    std::string digits(len - 1, '0');
    for (size_t i = len - 1; i-- > 0 && v;) {
      digits[i] = static_cast<char>('0' + (v & 7));
      v >>= 3;
    }
    h.replace(off, len - 1, digits);
  };
  octal(100, 8, 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  // Eleven octal digits carry 33 bits, so the largest size in this form is 8 GiB - 1.
  if (size < (uint64_t{1} << 33)) {
    octal(124, 12, size);
  } else {
    // The high bit of the first byte marks the binary form. The loop stores the size big-endian in
    // bytes 128 to 135, lowest byte last.
    h[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
  }
  octal(136, 12, 0);
  h[156] = type;
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(263, 2, "00");
  // The checksum is defined with its own field counted as spaces. This and the sum must therefore
  // come after the other fields are set; a later change to any of them would invalidate the
  // header.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  octal(148, 7, sum);
  h[155] = ' ';
  return h;
}

// The names directly inside `dir`.
inline std::vector<std::string> Names(const std::string& dir) {
  // Sorted because directory iteration has no defined order. A missing directory gives an empty
  // list, not a failure.
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace pellomira::archive::testing
