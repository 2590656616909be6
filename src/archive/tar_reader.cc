#include "archive/tar_reader.h"

#include <cerrno>

namespace pellomira::archive {
namespace {

locale_t utf8CType() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

constexpr size_t kBlockSize = 256 * 1024;

}  // namespace

Utf8LocaleScope::Utf8LocaleScope() {
  if (locale_t loc = utf8CType()) previous_ = uselocale(loc);
}

Utf8LocaleScope::~Utf8LocaleScope() {
  if (previous_) uselocale(previous_);
}

Error TarReader::lastError() const {
  if (gzip_err_) return gzip_err_;
  const char* text = archive_error_string(archive_.get());
  return Errorf("tar: {}", text ? text : "unknown error");
}

Result<std::unique_ptr<TarReader>> TarReader::Open(const std::string& path, bool gzip) {
  std::unique_ptr<TarReader> r(new TarReader());
  r->archive_.reset(archive_read_new());
  if (!r->archive_) return Error::New("tar: out of memory");
  struct archive* a = r->archive_.get();
  archive_read_support_format_tar(a);
  if (!gzip) {
    if (archive_read_open_filename(a, path.c_str(), kBlockSize) != ARCHIVE_OK) {
      return r->lastError();
    }
    return r;
  }
  auto file = GzipFile::Open(path);
  if (!file.ok()) return file.error();
  r->gzip_ = std::move(*file);
  r->gzip_buf_ = std::make_unique<char[]>(kBlockSize);
  if (archive_read_open(a, r.get(), nullptr, &TarReader::readGzip, nullptr) != ARCHIVE_OK) {
    return r->lastError();
  }
  return r;
}

la_ssize_t TarReader::readGzip(struct archive* a, void* self, const void** buffer) {
  auto* r = static_cast<TarReader*>(self);
  auto n = r->gzip_->Read(r->gzip_buf_.get(), kBlockSize);
  if (!n.ok()) {
    r->gzip_err_ = n.error();
    archive_set_error(a, EIO, "%s", n.error().message().c_str());
    return -1;
  }
  *buffer = r->gzip_buf_.get();
  return static_cast<la_ssize_t>(*n);
}

Result<bool> TarReader::Next(Entry& entry) {
  struct archive_entry* e = nullptr;
  int rc = archive_read_next_header(archive_.get(), &e);
  if (rc == ARCHIVE_EOF) return false;
  // ARCHIVE_WARN still delivers a complete header (for example a name that needed conversion).
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return lastError();
  const char* name = archive_entry_pathname(e);
  entry.name = name ? name : "";
  entry.size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
  if (archive_entry_hardlink(e) != nullptr) {
    entry.kind = Kind::kOther;
  } else if (archive_entry_filetype(e) == AE_IFREG) {
    entry.kind = Kind::kFile;
  } else if (archive_entry_filetype(e) == AE_IFDIR) {
    entry.kind = Kind::kDir;
  } else {
    entry.kind = Kind::kOther;
  }
  return true;
}

Result<size_t> TarReader::Read(char* buf, size_t size) {
  la_ssize_t n = archive_read_data(archive_.get(), buf, size);
  if (n < 0) return lastError();
  return static_cast<size_t>(n);
}

}  // namespace pellomira::archive
