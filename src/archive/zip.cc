// The ZIP reader of the extractor: every limit is checked from the central directory before
// the first byte is written, then the entries are written in archive order. Deflated entries
// are read raw and inflated here with ISA-L (libzip would use zlib, at about half the speed);
// other methods go through libzip.
#include <isa-l/igzip_lib.h>
#include <zip.h>

#include <vector>

#include "archive/errors.h"
#include "archive/extractor.h"
#include "archive/names.h"
#include "archive/zip_reader.h"

namespace pellomira::archive {
namespace {

struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// A checksum failure anywhere in an entry's data means the archive is not what it claims.
Error entryReadError(zip_file_t* file) {
  zip_error_t* err = zip_file_get_error(file);
  if (zip_error_code_zip(err) == ZIP_ER_CRC) return kErrZipIntegrity;
  return Errorf("zip: {}", zip_error_strerror(err));
}

// Inflates a deflated entry read raw through libzip, with ISA-L's inflate (several times
// faster than zlib's) and the CRC-32 of the output computed on the way.
class DeflatedEntry {
 public:
  explicit DeflatedEntry(zip_file_t* raw) : raw_(raw), state_(std::make_unique<inflate_state>()) {
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_GZIP_NO_HDR;
  }

  // Decompressed bytes; 0 once the deflate stream has ended (or its input ran out).
  Result<size_t> Read(char* buf, size_t size) {
    inflate_state& s = *state_;
    for (;;) {
      if (s.block_state == ISAL_BLOCK_FINISH) return size_t{0};
      if (s.avail_in == 0 && !input_done_) {
        zip_int64_t n = zip_fread(raw_, in_.data(), in_.size());
        if (n < 0) return Errorf("zip: {}", zip_file_strerror(raw_));
        input_done_ = n == 0;
        s.next_in = in_.data();
        s.avail_in = static_cast<uint32_t>(n);
      }
      s.next_out = reinterpret_cast<uint8_t*>(buf);
      s.avail_out = static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX));
      if (isal_inflate(&s) != ISAL_DECOMP_OK) return kErrZipIntegrity;
      size_t produced = size - s.avail_out;
      if (produced > 0) return produced;
      if (s.avail_in == 0 && input_done_) return size_t{0};
    }
  }

  bool Finished() const { return state_->block_state == ISAL_BLOCK_FINISH; }
  uint32_t Crc() const { return state_->crc; }

 private:
  zip_file_t* raw_;
  std::unique_ptr<inflate_state> state_;
  std::vector<uint8_t> in_ = std::vector<uint8_t>(256 * 1024);
  bool input_done_ = false;
};

Error checkCentralDirectory(zip_t* zip, zip_int64_t count, const Limits& limits) {
  int64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto entry = ZipEntry(zip, static_cast<zip_uint64_t>(i));
    if (!entry.ok()) return entry.error();
    if (auto name = ValidName(entry->name); !name.ok()) return name.error();
    if (entry->symlink || (!entry->dir && entry->special)) return kErrSpecialEntry;
    if (entry->dir) {
      if (entry->size != 0) return kErrDirectoryWithData;
      continue;
    }
    if (entry->size > static_cast<uint64_t>(limits.MaxFileBytes) ||
        entry->size > static_cast<uint64_t>(limits.MaxTotalBytes - total)) {
      return kErrUncompressedLimit;
    }
    if (entry->size != 0 &&
        (entry->compressed == 0 || entry->size / entry->compressed > limits.MaxCompressionRatio)) {
      return kErrCompressionRatio;
    }
    total += static_cast<int64_t>(entry->size);
  }
  return {};
}

}  // namespace

Error Extractor::WriteDeflated(zip_t* zip, zip_uint64_t index, const ZipEntryInfo& entry) {
  std::unique_ptr<zip_file_t, ZipFileClose> raw(zip_fopen_index(zip, index, ZIP_FL_COMPRESSED));
  if (!raw) return Errorf("zip: {}", zip_error_strerror(zip_get_error(zip)));
  DeflatedEntry data(raw.get());
  Error err = WriteFile(entry.name, static_cast<int64_t>(entry.size),
                        [&data](char* buf, size_t size) { return data.Read(buf, size); });
  if (err) return err;
  // The data must end exactly at the declared size, with its checksum intact.
  char extra = 0;
  auto more = data.Read(&extra, 1);
  if (!more.ok() || *more != 0 || !data.Finished() || data.Crc() != entry.crc) {
    return kErrZipIntegrity;
  }
  return {};
}

Error Extractor::ExtractZIP(const std::string& path) {
  auto zip = OpenZip(path);
  if (!zip.ok()) return zip.error();
  zip_t* z = zip->get();
  zip_int64_t count = zip_get_num_entries(z, 0);
  if (count > limits_.MaxEntries) return kErrTooManyEntries;
  if (Error err = checkCentralDirectory(z, count, limits_)) return err;
  if (Error err = CheckEntryRanges(path, count)) return err;

  for (zip_int64_t i = 0; i < count; ++i) {
    if (Error err = ctx_.Err()) return err;
    auto entry = ZipEntry(z, static_cast<zip_uint64_t>(i));
    if (!entry.ok()) return entry.error();
    if (entry->dir) {
      if (Error err = WriteDir(entry->name)) return err;
      continue;
    }
    if (entry->method == ZIP_CM_DEFLATE && !entry->encrypted && entry->has_crc) {
      if (Error err = WriteDeflated(z, static_cast<zip_uint64_t>(i), *entry)) return err;
      continue;
    }
    std::unique_ptr<zip_file_t, ZipFileClose> file(
        zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0));
    if (!file) return Errorf("zip: {}", zip_error_strerror(zip_get_error(z)));
    zip_file_t* f = file.get();
    Error err = WriteFile(entry->name, static_cast<int64_t>(entry->size),
                          [f](char* buf, size_t size) -> Result<size_t> {
                            zip_int64_t n = zip_fread(f, buf, size);
                            if (n < 0) return entryReadError(f);
                            return static_cast<size_t>(n);
                          });
    if (err) return err;
    // The data must end exactly at the declared size, with its checksum intact.
    char extra = 0;
    if (zip_fread(f, &extra, 1) != 0) return kErrZipIntegrity;
    if (zip_fclose(file.release()) != 0) return kErrZipIntegrity;
  }
  return {};
}

}  // namespace pellomira::archive
