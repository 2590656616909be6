// The TAR reader of the extractor (plain or gzip-compressed), checked entry by entry.
#include "archive/errors.h"
#include "archive/extractor.h"
#include "archive/tar_reader.h"

namespace pellomira::archive {

// Control alternates between Next, which fills `entry`, and a write that pulls the same entry's
// data through r.Read. The lambda borrows `r`, so `reader` must stay alive for the whole loop.
Error Extractor::ExtractTAR(const std::string& path, bool gzip) {
  auto reader = TarReader::Open(path, gzip);
  if (!reader.ok()) return reader.error();
  TarReader& r = **reader;
  TarReader::Entry entry;
  for (;;) {
    if (Error err = ctx_.Err()) return err;
    auto more = r.Next(entry);
    if (!more.ok()) return more.error();
    // A clean end of the archive is the only way to succeed.
    if (!*more) return {};
    switch (entry.kind) {
      case TarReader::Kind::kFile:
        if (Error err = WriteFile(entry.name, entry.size,
                                  [&r](char* buf, size_t size) { return r.Read(buf, size); })) {
          return err;
        }
        break;
      case TarReader::Kind::kDir:
        if (Error err = WriteDir(entry.name)) return err;
        break;
      case TarReader::Kind::kOther:
        // One link, device or unrecognised type flag ends the whole extraction instead of being
        // passed over.
        return kErrSpecialEntry;
    }
  }
}

}  // namespace pellomira::archive
