// libzip behind a small adapter: opening an archive and classifying its entries the way the
// engine needs them. Internal to the archive subsystem.
#pragma once

#include <zip.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace pellomira::archive {

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipDiscard>;

// Opens a ZIP archive read-only. Errors: "zip: <reason>" from libzip.
Result<ZipArchive> OpenZip(const std::string& path);

struct ZipEntryInfo {
  std::string name;
  bool dir = false;  // a trailing "/" or a directory mode
  bool symlink = false;
  bool special = false;  // device, pipe, socket or another non-regular type
  uint64_t size = 0;
  uint64_t compressed = 0;
  uint16_t method = 0;  // ZIP_CM_*
  bool encrypted = false;
  bool has_crc = false;
  uint32_t crc = 0;
};

// Reads one central-directory entry. Errors: "zip: <reason>".
Result<ZipEntryInfo> ZipEntry(zip_t* zip, zip_uint64_t index);

// Checks from the raw central directory that no two entries share bytes: each entry's local
// header and data must lie in its own range before the central directory. Entries that share
// data (overlapping-entry bombs) or point outside the file are kErrZipIntegrity.
Error CheckEntryRanges(const std::string& path, zip_int64_t expected_entries);

}  // namespace pellomira::archive
