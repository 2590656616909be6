// Archives made to attack the extractor. Each must fail with its documented code, create
// nothing outside the staging directory, and leave no staging directory behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "archive/extract.h"
#include "archive/names.h"
#include "archive_maker.h"

namespace pellomira::archive {
namespace {

using testing::Names;
using testing::RawZipEntry;
using testing::RunTool;
using testing::TarWriter;
using testing::TempDir;
using testing::WriteBytes;
using testing::ZipWriter;

// One case of the corpus. The test calls the builder just before extraction and passes limits and
// depth on unchanged; a limit of zero means the default.
struct Hostile {
  const char* name;
  // Builds the archive inside `work` and returns its path; `root` is the directory above.
  std::function<std::string(const std::string& work, const std::string& root)> make;
  // The star is for errors whose tail is not pinned down: "tar: *" accepts a message that starts
  // with "tar: ".
  std::string want;  // the exact message, or its start when it ends in "*"
  Limits limits = {};
  int depth = 0;
};

std::string Zip(const std::string& work, const std::string& file,
                const std::function<void(ZipWriter&)>& fill) {
  std::string path = JoinPath(work, file);
  ZipWriter w(path);
  fill(w);
  // The archive must be complete on disk before the path is returned, because the caller reads the
  // file to compute its digest.
  w.Close();
  return path;
}

// The gzip flag and the file name are independent here, so a caller has to choose a suffix that
// fits the flag.
std::string Tar(const std::string& work, const std::string& file, bool gzip,
                const std::function<void(TarWriter&)>& fill) {
  std::string path = JoinPath(work, file);
  TarWriter w(path, gzip);
  fill(w);
  w.Close();
  return path;
}

// For headers that contradict the data or each other, which an ordinary writer would not produce.
std::string RawZip(const std::string& work, const std::vector<RawZipEntry>& entries) {
  std::string path = JoinPath(work, "raw.zip");
  WriteBytes(path, testing::BuildRawZip(entries));
  return path;
}

struct RawTarEntry {
  std::string name;
  char type;
  std::string data;
};

// A TAR written header by header, for type flags no tool writes.
std::string RawTar(const std::string& work, const std::vector<RawTarEntry>& entries) {
  std::string bytes;
  for (const RawTarEntry& e : entries) {
    bytes += testing::TarHeader(e.name, e.type, e.data.size()) + e.data;
    // TAR data fills whole blocks of 512 bytes. Three bytes after the first header make 515, which
    // becomes (515 + 511) / 512 * 512 = 1024; a length that is already a multiple stays as it is.
    bytes.resize((bytes.size() + 511) / 512 * 512, '\0');
  }
  // Two zero blocks mark the end of a TAR.
  bytes += std::string(1024, '\0');
  std::string path = JoinPath(work, "raw.tar");
  WriteBytes(path, bytes);
  return path;
}

// A ZIP holding `inner` (a file path) under the name `name`, stored so the ratio stays at 1.
std::string WrapInZip(const std::string& work, const std::string& file, const std::string& name,
                      const std::string& inner) {
  // The inner archive is taken into memory and its file removed, so that only the outer archive
  // remains in the work directory.
  std::string data = testing::ReadFileOrEmpty(inner);
  ::unlink(inner.c_str());
  // Because the wrapping layers pass the ratio check, a limit is met at the level the case is
  // about.
  return Zip(work, file, [&](ZipWriter& w) { w.File(name, data, 0, true); });
}

// Source files for the 7-Zip cases, made inside a scratch directory next to `work`.
std::string Scratch(const std::string& root, const std::string& name) {
  // Placed beside the work directory so that work holds just the archive. The builders call this
  // before the test takes its listings, so the directory does not count as something extraction
  // left behind.
  std::string dir = JoinPath(root, "scratch-" + name);
  EXPECT_TRUE(MkdirAll(dir, 0755).ok());
  return dir;
}

std::vector<Hostile> Corpus() {
  // The builders run after this function has returned, so they capture this string by value. The
  // inner lambdas capture by reference because they are used up within the builder's own call.
  const std::string x = "payload";
  std::vector<Hostile> c = {
      {"zip slip parent",
       [=](auto& w, auto&) {
         // The good entry comes first, so the case also fails if an extractor writes entries until
         // it meets a bad one and leaves the output in place.
         return Zip(w, "a.zip", [&](ZipWriter& z) { z.File("ok.txt", x).File("../evil.txt", x); });
       },
       "archive_unsafe_path"},
      {"zip slip deep parent",
       [=](auto& w, auto&) {
         // One step down and two up ends one level above the destination, although the name does
         // not begin with "..".
         return Zip(w, "a.zip", [&](ZipWriter& z) { z.File("a/../../evil.txt", x); });
       },
       "archive_unsafe_path"},
      {"zip absolute name",
       [=](auto& w, auto& root) {
         // The absolute path points into the case's own root directory, where the test looks for
         // abs-evil.txt afterwards.
         return Zip(w, "a.zip", [&](ZipWriter& z) { z.File(JoinPath(root, "abs-evil.txt"), x); });
       },
       "archive_unsafe_path"},
      {"zip backslash",
       [=](auto& w, auto&) {
         // The name holds a single backslash. It is an ordinary character in a Linux file name but
         // a separator on Windows, where this would climb out of the directory.
         return Zip(w, "a.zip", [&](ZipWriter& z) { z.File("..\\evil.txt", x); });
       },
       "archive_unsafe_path"},
      {"zip drive letter",
       [=](auto& w, auto&) {
         return Zip(w, "a.zip", [&](ZipWriter& z) { z.File("C:/evil.txt", x); });
       },
       "archive_unsafe_path"},
      {"zip device name",
       [=](auto& w, auto&) {
         // Windows reserves CON even with an extension. The TAR case below uses a bare lower-case
         // "aux", so both spellings of a device name are covered.
         return Zip(w, "a.zip", [&](ZipWriter& z) { z.File("docs/CON.txt", x); });
       },
       "archive_unsafe_path"},
      {"tar slip parent",
       [=](auto& w, auto&) {
         return Tar(w, "a.tar", false, [&](TarWriter& t) { t.File("../evil.txt", x); });
       },
       "archive_unsafe_path"},
      {"tar absolute name",
       [=](auto& w, auto& root) {
         return Tar(w, "a.tar", false,
                    [&](TarWriter& t) { t.File(JoinPath(root, "abs-evil.txt"), x); });
       },
       "archive_unsafe_path"},
      {"tar device name",
       [=](auto& w, auto&) {
         return Tar(w, "a.tar", false, [&](TarWriter& t) { t.File("aux", x); });
       },
       "archive_unsafe_path"},
      {"zip symbolic link",
       [=](auto& w, auto&) {
         // A ZIP entry keeps its Unix file type in the mode bits and the target of a link as its
         // content, so the mode is what gives this entry away.
         return Zip(w, "a.zip",
                    [&](ZipWriter& z) { z.File("link", "/etc/passwd", S_IFLNK | 0777); });
       },
       "archive_special_entry_rejected"},
      {"zip fifo",
       [=](auto& w, auto&) {
         return Zip(w, "a.zip", [&](ZipWriter& z) { z.File("fifo", "", S_IFIFO | 0644); });
       },
       "archive_special_entry_rejected"},
      {"tar symbolic link then file through it",
       [=](auto& w, auto& root) {
         return Tar(w, "a.tar", false, [&](TarWriter& t) {
           // The link leads to the root directory. If it were created and then followed, the
           // second entry would land there as evil.txt, which the test looks for at the end.
           t.Entry("link", AE_IFLNK, "", root).File("link/evil.txt", x);
         });
       },
       "archive_special_entry_rejected"},
      {"tar hard link",
       [=](auto& w, auto&) {
         return Tar(w, "a.tar", false, [&](TarWriter& t) {
           // The second entry has the type of a regular file; just the link target in the last
           // argument makes it a hard link.
           t.File("a.txt", x).Entry("b.txt", AE_IFREG, "", "/etc/passwd");
         });
       },
       "archive_special_entry_rejected"},
      {"tar character device",
       [=](auto& w, auto&) {
         return Tar(w, "a.tar", false, [&](TarWriter& t) { t.Entry("null", AE_IFCHR); });
       },
       "archive_special_entry_rejected"},
      {"tar block device",
       [=](auto& w, auto&) {
         return Tar(w, "a.tar", false, [&](TarWriter& t) { t.Entry("disk", AE_IFBLK); });
       },
       "archive_special_entry_rejected"},
      {"tgz fifo",
       [=](auto& w, auto&) {
         return Tar(w, "a.tgz", true,
                    [&](TarWriter& t) { t.File("ok", x).Entry("fifo", AE_IFIFO); });
       },
       "archive_special_entry_rejected"},
      {"zip case-only duplicates",
       [=](auto& w, auto&) {
         return Zip(w, "a.zip",
                    [&](ZipWriter& z) { z.File("Readme.txt", x).File("README.TXT", x); });
       },
       "archive_duplicate_or_conflicting_path"},
      {"tar case-only duplicate directories",
       [=](auto& w, auto&) {
         return Tar(w, "a.tar", false,
                    [&](TarWriter& t) { t.File("Docs/a.txt", x).File("docs/b.txt", x); });
       },
       "archive_duplicate_or_conflicting_path"},
      {"tar same file twice",
       [=](auto& w, auto&) {
         return Tar(w, "a.tar", false,
                    [&](TarWriter& t) { t.File("a.txt", x).File("a.txt", "other"); });
       },
       "archive_duplicate_or_conflicting_path"},
      {"zip file that is also a directory",
       [=](auto& w, auto&) {
         // The first entry makes "a" a file and the second needs it as a directory. The next case
         // declares the directory first, so the clash must be found in either order.
         return Zip(w, "a.zip", [&](ZipWriter& z) { z.File("a", x).File("a/b", x); });
       },
       "archive_duplicate_or_conflicting_path"},
      {"tar directory that is also a file",
       [=](auto& w, auto&) {
         return Tar(w, "a.tar", false, [&](TarWriter& t) { t.Entry("a", AE_IFDIR).File("a", x); });
       },
       "archive_duplicate_or_conflicting_path"},
      {"zip bomb by ratio",
       [=](auto& w, auto&) {
         // 20 MiB of zeros deflate roughly 1000 to 1, far above the default limit of 300.
         return Zip(w, "a.zip",
                    [&](ZipWriter& z) { z.File("zeros", std::string(20 << 20, '\0')); });
       },
       "archive_compression_ratio_limit"},
      {"zip overlapping entries (shared local header)",
       [=](auto& w, auto&) {
         RawZipEntry a = RawZipEntry::Deflated("a.txt", testing::Payload(5000, 1));
         // The copy keeps the sizes and checksum of the first entry, and its central record points
         // to the first entry's local header. The data would decode correctly under both names, so
         // the sharing itself has to be noticed.
         RawZipEntry b = a;
         b.name = "b.txt";
         b.share_local_of = 0;
         return RawZip(w, {a, b});
       },
       "archive_zip_integrity_failed"},
      {"zip overlapping entries (data covering the next entry)",
       [=](auto& w, auto&) {
         RawZipEntry inner = RawZipEntry::Deflated("inner.txt", "inner data");
         // Cuts out the inner entry's local record: 30 bytes of fixed header, 9 for the name
         // "inner.txt", then the compressed data.
         std::string local = testing::BuildRawZip({inner}).substr(0, 30 + 9 + inner.stored.size());
         RawZipEntry outer;
         outer.name = "outer.txt";
         outer.method = 0;
         outer.stored = "HEAD";
         // Just "HEAD" is stored, but the declared size runs on over the following local record.
         // The checksum is computed over that whole range, so it would match, and the overlap is
         // the remaining ground for refusal.
         std::string claimed = "HEAD" + local;
         outer.size = outer.compressed = claimed.size();
         outer.crc = testing::Crc32(claimed);
         return RawZip(w, {outer, inner});
       },
       "archive_zip_integrity_failed"},
      {"zip central directory understates size",
       [=](auto& w, auto&) {
         RawZipEntry e = RawZipEntry::Deflated("a.txt", testing::Payload(5000, 2));
         // The stream yields 5000 bytes where the directory promises 100, so the declared size
         // must not be relied on while writing.
         e.size = 100;
         return RawZip(w, {e});
       },
       "archive_zip_integrity_failed"},
      {"zip central directory overstates size",
       [=](auto& w, auto&) {
         RawZipEntry e = RawZipEntry::Deflated("a.txt", testing::Payload(5000, 3));
         // Here the data ends 1000 bytes before the declared size, which is reported as a
         // truncated entry instead of an integrity failure.
         e.size = 6000;
         return RawZip(w, {e});
       },
       "archive_truncated_entry"},
      {"zip wrong checksum",
       [=](auto& w, auto&) {
         RawZipEntry e = RawZipEntry::Deflated("a.txt", testing::Payload(5000, 4));
         // One flipped bit in the declared checksum; the size and the data still agree.
         e.crc ^= 0x1;
         return RawZip(w, {e});
       },
       "archive_zip_integrity_failed"},
      {"zip stored entry with wrong checksum",
       [=](auto& w, auto&) {
         RawZipEntry e;
         e.name = "a.txt";
         // Stored data has no deflate stream that could reveal damage, so the checksum is the one
         // thing that can fail.
         e.method = 0;
         e.stored = testing::Payload(5000, 4);
         e.size = e.stored.size();
         e.crc = testing::Crc32(e.stored) ^ 0x1;
         return RawZip(w, {e});
       },
       "archive_zip_integrity_failed"},
      {"zip corrupt deflate data",
       [=](auto& w, auto&) {
         RawZipEntry e = RawZipEntry::Deflated("a.txt", testing::Payload(5000, 4));
         // The first ten bytes stay intact, so the stream starts normally; after that every
         // seventh byte is overwritten.
         for (size_t i = 10; i < e.stored.size(); i += 7) e.stored[i] = static_cast<char>(0xff);
         return RawZip(w, {e});
       },
       "archive_zip_integrity_failed"},
      {"zip directory with data",
       [=](auto& w, auto&) {
         // The trailing slash makes this a directory, which must not carry content.
         RawZipEntry e = RawZipEntry::Deflated("dir/", "data");
         return RawZip(w, {e});
       },
       "archive_directory_with_data"},
      {"truncated tar",
       [=](auto& w, auto&) {
         std::string path = Tar(w, "a.tar", false, [&](TarWriter& t) {
           t.File("a.txt", testing::Payload(100000, 5)).File("b.txt", x);
         });
         // The cut falls inside the 100000 bytes of a.txt, so its data ends early and b.txt is
         // gone altogether.
         EXPECT_EQ(truncate(path.c_str(), 60000), 0);
         return path;
       },
       "tar: *"},
      {"tar declaring more data than it has",
       [=](auto& w, auto&) {
         std::string path = JoinPath(w, "a.tar");
         // The header promises 100000 bytes and 2048 follow, with no end blocks.
         WriteBytes(path, testing::TarHeader("a.txt", '0', 100000) + std::string(2048, 'x'));
         return path;
       },
       "tar: *"},
      // libarchive reads these type flags as a plain file or directory; the flag decides.
      {"tar contiguous file",
       [=](auto& w, auto&) {
         return RawTar(w, {{"a.txt", '7', "abc"}});
       },
       "archive_special_entry_rejected"},
      {"tar sparse file",
       [=](auto& w, auto&) {
         return RawTar(w, {{"ok.txt", '0', "ok"}, {"a.txt", 'S', "abc"}});
       },
       "archive_special_entry_rejected"},
      {"tar dump directory",
       [=](auto& w, auto&) {
         return RawTar(w, {{"d", 'D', "abc"}});
       },
       "archive_special_entry_rejected"},
      {"tar global header",
       [=](auto& w, auto&) {
         // A pax record starts with its own length, counting the digits and the newline: 3 + 8 + 8
         // + 1 = 20. The record is well formed, so the entry is refused for its type.
         return RawTar(w,
                       {{"pax_global_header", 'g', "20 comment=abcdefgh\n"}, {"a.txt", '0', "a"}});
       },
       "archive_special_entry_rejected"},
      {"tgz bomb",
       [=](auto& w, auto&) {
         return Tar(w, "a.tar.gz", true, [&](TarWriter& t) {
           // Each file of 6 MiB fits under the limit of 10 MiB, but together they make 12 MiB, so
           // the limit has to count across entries.
           t.File("zeros-1", std::string(6 << 20, '\0'))
               .File("zeros-2", std::string(6 << 20, '\0'));
         });
       },
       "archive_uncompressed_limit", Limits{0, 0, 10 << 20, 0}},
      {"gzip name on a plain tar",
       [=](auto& w, auto&) {
         std::string path = Tar(w, "a.tar", false, [&](TarWriter& t) { t.File("a", x); });
         std::string renamed = JoinPath(w, "a.tgz");
         // The content stays a plain TAR. The suffix selects the gzip reader, which then finds no
         // gzip header, instead of the format being guessed from the content.
         EXPECT_EQ(rename(path.c_str(), renamed.c_str()), 0);
         return renamed;
       },
       "gzip: invalid header"},
      {"more entries than allowed",
       [=](auto& w, auto&) {
         return Zip(w, "a.zip", [&](ZipWriter& z) {
           // Eleven entries are one more than the limit of ten.
           for (int i = 0; i < 11; ++i) z.File("f" + std::to_string(i), x);
         });
       },
       "archive_too_many_entries", Limits{10, 0, 0, 0}},
      {"archive bringing its own marker",
       [=](auto& w, auto&) {
         return Tar(w, "a.tar", false, [&](TarWriter& t) {
           // The mixed case checks that the reserved name is compared without regard to letter
           // case. A marker taken from the archive could make a directory look finished when it is
           // not.
           t.File("data.txt", x)
               .File(".Pellomira-Extraction-State.json", "{\"version\":1,\"sha256\":\"forged\"}");
         });
       },
       "archive_reserved_path"},
      {"archive bringing its own publish intent",
       [=](auto& w, auto&) {
         return Zip(w, "a.zip", [&](ZipWriter& z) {
           z.File("data.txt", x).File(".pellomira-publish-intent.json", "{}");
         });
       },
       "archive_reserved_path"},
      {"nested bomb",
       [=](auto& w, auto&) {
         // Small archive inside archive inside archive: the innermost expands 1000-fold.
         std::string level3 =
             Zip(w, "l3.zip", [&](ZipWriter& z) { z.File("zeros", std::string(8 << 20, '\0')); });
         std::string level2 = WrapInZip(w, "l2.zip", "level3.zip", level3);
         // Each level puts its entry name before the error from inside, so the message reads from
         // the outermost archive inwards. It uses the names stored in the archives, such as
         // level3.zip, not the file name l3.zip on disk.
         return WrapInZip(w, "bomb.zip", "level2.zip", level2);
       },
       "archive_nested_failed: level2.zip: archive_nested_failed: level3.zip: "
       "archive_compression_ratio_limit",
       {},
       3},
      {"nested archives beyond the total limit",
       [=](auto& w, auto&) {
         std::string inner = Zip(w, "inner.zip", [&](ZipWriter& z) {
           // Stored, a.bin makes inner.zip slightly larger than 400000 bytes. Either alone fits
           // under 700000, but the two together exceed 800000, so the total must carry over from
           // the outer archive to the nested one.
           z.File("a.bin", testing::Payload(400000, 6), 0, true);
         });
         return WrapInZip(w, "outer.zip", "inner.zip", inner);
       },
       "archive_nested_failed: inner.zip: archive_uncompressed_limit", Limits{0, 0, 700000, 0}, 1},
  };
  // The 7-Zip cases.
  std::vector<Hostile> seven = {
      {"encrypted 7z",
       [=](auto& w, auto& root) {
         std::string src = Scratch(root, "enc");
         WriteBytes(JoinPath(src, "secret.txt"), testing::Payload(1000, 8));
         std::string path = JoinPath(w, "a.7z");
         // With -mhe=off the file names stay readable, so the listing succeeds and shows that the
         // content is encrypted.
         RunTool(src, {"7zz", "a", "-bso0", "-bsp0", "-psecret", "-mhe=off", path, "secret.txt"});
         return path;
       },
       "archive_encrypted_unsupported"},
      {"7z with encrypted headers",
       [=](auto& w, auto& root) {
         std::string src = Scratch(root, "enchdr");
         WriteBytes(JoinPath(src, "secret.txt"), testing::Payload(1000, 9));
         std::string path = JoinPath(w, "a.7z");
         // With -mhe=on the names are encrypted too. The listing itself fails without the
         // password, which gives a different error from the case above.
         RunTool(src, {"7zz", "a", "-bso0", "-bsp0", "-psecret", "-mhe=on", path, "secret.txt"});
         return path;
       },
       "archive_7zip_list_failed: exit status 2"},
      {"7z listing with a link",
       [=](auto& w, auto& root) {
         std::string src = Scratch(root, "link");
         WriteBytes(JoinPath(src, "real.txt"), x);
         EXPECT_EQ(symlink("/etc/passwd", JoinPath(src, "link").c_str()), 0);
         std::string path = JoinPath(w, "a.7z");
         // The -snl switch stores the link as a link; without it the archive would hold a copy of
         // the file it points to.
         RunTool(src, {"7zz", "a", "-bso0", "-bsp0", "-snl", path, "real.txt", "link"});
         return path;
       },
       "archive_special_entry_rejected"},
      {"7z with more than 2048 entries",
       [=](auto& w, auto& root) {
         std::string src = Scratch(root, "many");
         // One file more than 2048. The limit passed below is 100000, so the case shows that 7z
         // archives have a lower bound of their own that a generous limit does not lift.
         for (int i = 0; i < 2049; ++i) WriteBytes(JoinPath(src, "f" + std::to_string(i)), "");
         std::string path = JoinPath(w, "a.7z");
         RunTool(src, {"7zz", "a", "-bso0", "-bsp0", path, "."});
         return path;
       },
       "archive_too_many_entries", Limits{100000, 0, 0, 0}},
      {"7z bomb by ratio",
       [=](auto& w, auto& root) {
         std::string src = Scratch(root, "bomb");
         WriteBytes(JoinPath(src, "zeros"), std::string(20 << 20, '\0'));
         std::string path = JoinPath(w, "a.7z");
         RunTool(src, {"7zz", "a", "-bso0", "-bsp0", path, "zeros"});
         return path;
       },
       "archive_compression_ratio_limit"},
      {"7z case-only duplicates",
       [=](auto& w, auto& root) {
         std::string src = Scratch(root, "case");
         // Separate directories let both files exist even where the file system ignores letter
         // case.
         WriteBytes(JoinPath(src, "one/Read.me"), "1");
         WriteBytes(JoinPath(src, "two/READ.ME"), "2");
         std::string path = JoinPath(w, "a.7z");
         // Two files stored under names that differ only in letter case.
         RunTool(JoinPath(src, "one"), {"7zz", "a", "-bso0", "-bsp0", path, "Read.me"});
         // The archive exists by now, so this call adds to it instead of starting a new one.
         RunTool(JoinPath(src, "two"), {"7zz", "a", "-bso0", "-bsp0", path, "READ.ME"});
         return path;
       },
       "archive_duplicate_or_conflicting_path"},
  };
  c.insert(c.end(), seven.begin(), seven.end());
  return c;
}

TEST(HostileArchiveTest, EveryAttackFailsHarmlessly) {
  for (const Hostile& h : Corpus()) {
    SCOPED_TRACE(h.name);
    TempDir root;
    // The work directory lies one level below the root, so a name that climbs out of it with ".."
    // would still land inside the temporary directory, where the listing of the root shows it.
    std::string work = root.Join("work");
    ASSERT_TRUE(MkdirAll(work, 0755).ok());
    std::string archive = h.make(work, root.Path());
    // Both listings are taken after the builder has run, since it adds the archive and perhaps a
    // scratch directory.
    std::vector<std::string> work_before = Names(work);
    std::vector<std::string> root_before = Names(root.Path());

    auto got = ExtractVerifiedNestedProgress(
        Context::Background(), archive, testing::FileSha256(archive), h.limits, h.depth, nullptr);
    // A success is recorded without ending the test, so the remaining cases still run. There is no
    // error to compare in that case, hence the early continue.
    if (got.ok()) {
      ADD_FAILURE() << "extracted to " << *got;
      continue;
    }
    // For "tar: *" the star is dropped and the first five characters are compared.
    if (!h.want.empty() && h.want.back() == '*') {
      EXPECT_EQ(got.error().message().substr(0, h.want.size() - 1),
                h.want.substr(0, h.want.size() - 1))
          << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), h.want);
    }
    // Nothing new beside the archive or above it; no staging directory left.
    EXPECT_EQ(Names(work), work_before);
    EXPECT_EQ(Names(root.Path()), root_before);
    struct stat st {};
    // lstat also finds a link whose target does not exist, which stat would report as missing.
    EXPECT_NE(lstat(root.Join("abs-evil.txt").c_str(), &st), 0);
    EXPECT_NE(lstat(root.Join("evil.txt").c_str(), &st), 0);
  }
}

}  // namespace
}  // namespace pellomira::archive
