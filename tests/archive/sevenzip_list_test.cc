/*
 * Checks the parsing of 7-Zip listings, the bounded output buffer and the 7-Zip command lines
 * without starting a process. Listings are built as text: Record takes a default entry and applies
 * changes, Listing puts records one after another, and the result goes through ParseSevenZipList,
 * whose entries or exact error message are compared. The table test changes little per row, so
 * that its message points to one rule. The tests share no state beyond these two pure helpers and
 * may run in any order.
 */
#include <gtest/gtest.h>

#include "archive/errors.h"
#include "archive/sevenzip.h"
#include "base/strings.h"

namespace pellomira::archive {
namespace {

// One record as 7-Zip writes it, with fields replaced or removed ("-" removes).
std::string Record(std::vector<std::pair<std::string, std::string>> changes = {}) {
  // The defaults form a file entry that the parser accepts as it stands. A row that expects an
  // error therefore owes it to what the row changes, so a default that stopped being acceptable
  // would break rows that have nothing to do with it.
  std::vector<std::pair<std::string, std::string>> fields = {{"Path", "dir/file.txt"},
                                                             {"Size", "12"},
                                                             {"Packed Size", "10"},
                                                             {"Modified", "2024-01-01 10:00:00"},
                                                             {"Attributes", "A -rw-r--r--"},
                                                             {"CRC", "363A3020"},
                                                             {"Encrypted", "-"},
                                                             {"Method", "LZMA2:24"},
                                                             {"Block", "0"}};
  for (auto& [key, value] : changes) {
    bool found = false;
    for (auto& f : fields) {
      if (f.first == key) {
        f.second = value;
        found = true;
      }
    }
    // A key that the defaults lack goes to the end of the record, which is how rows add fields
    // such as "Symbolic Link" or "Folder". Since a known key is overwritten, changes cannot
    // produce the same field twice; the duplicate row has to append a raw "Size = 3" line to the
    // text instead.
    if (!found) fields.emplace_back(key, value);
  }
  std::string out;
  for (auto& [key, value] : fields) {
    // Only the value "<absent>" drops a line. A "-" is written out like other text, as in the
    // default "Encrypted = -".
    if (value == "<absent>") continue;
    // The blank after the equals sign belongs to the value: size 12 gives "Size = 12", while an
    // empty CRC gives "CRC =" with nothing behind it. The parser must take both forms.
    out += key + " =" + (value.empty() ? "" : " " + value) + "\n";
  }
  return out;
}

// Each record already ends in a line break, so the joining one makes the empty line that separates
// records. Without it two records would run together and repeat their fields.
std::string Listing(const std::vector<std::string>& records) { return Join(records, "\n") + "\n"; }

TEST(SevenZipListTest, ParsesRecords) {
  // One directory, one file with data and one empty file without a CRC, in that order; the checks
  // below rely on the entries coming back in listing order.
  std::string listing = Listing(
      {Record({{"Path", "dir"}, {"Size", "0"}, {"Attributes", "D drwxr-xr-x"}, {"CRC", ""}}),
       Record(), Record({{"Path", "empty"}, {"Size", "0"}, {"CRC", ""}, {"Folder", "-"}})});
  listing = ReplaceAll(listing, "\n", "\r\n");  // Windows line ends are accepted
  auto got = ParseSevenZipList(listing, {}, false);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].name, "dir");
  EXPECT_TRUE((*got)[0].dir);
  EXPECT_EQ((*got)[1].name, "dir/file.txt");
  EXPECT_EQ((*got)[1].size, 12);
  EXPECT_FALSE((*got)[1].dir);
  EXPECT_TRUE((*got)[1].has_crc);
  EXPECT_EQ((*got)[1].crc, 0x363A3020u);
  // An empty CRC field has to stay distinguishable from a CRC whose value is 0, hence the separate
  // flag.
  EXPECT_FALSE((*got)[2].has_crc);
}

TEST(SevenZipListTest, Table) {
  struct Case {
    const char* name;
    std::string listing;
    // Decides whether split markers are tolerated: "Split After = +" is accepted in a volume set
    // and refused for a single archive, while a value such as "x" is refused even in a set.
    bool multi_volume;
    std::string want;  // "" = accepted, else the exact error message
  };
  Limits small;
  small.MaxFileBytes = 100;
  // The rows on size run against default limits and sit right at the edges. One file may have
  // 17179869184 bytes (16 GiB) but not one more. Two files of 17179869184 and 8589934592 bytes
  // reach exactly 25769803776 (24 GiB) and pass; a further byte in the second is refused, although
  // each file alone is within its own limit.
  const Case cases[] = {
      {"empty", "", false, "archive_invalid_7zip_listing"},
      {"zero byte", Record() + std::string(1, '\0'), false, "archive_invalid_7zip_listing"},
      {"invalid utf-8", Record({{"Path", "a\xff"}}), false, "archive_invalid_7zip_listing"},
      {"white space only", " \n \n", false, "archive_invalid_7zip_listing"},
      {"no attributes anywhere",
       Listing({Record({{"Attributes", "<absent>"}}),
                Record({{"Path", "b"}, {"Attributes", "<absent>"}})}),
       false, "archive_invalid_7zip_listing"},
      {"line without separator", Record() + "garbage\n", false,
       "archive_invalid_7zip_listing: record=1 malformed_field"},
      {"key with blank", Listing({Record({{"Path", "x"}}), Record() + " Size = 3\n"}), false,
       "archive_invalid_7zip_listing: record=2 malformed_field"},
      {"value without blank", Record() + "Comment =x\n", false,
       "archive_invalid_7zip_listing: record=1 malformed_field"},
      {"empty key", Record() + " = x\n", false,
       "archive_invalid_7zip_listing: record=1 malformed_field"},
      {"duplicate field", Record() + "Size = 3\n", false,
       "archive_invalid_7zip_listing: record=1 duplicate_field"},
      {"empty value is fine", Record({{"Comment", ""}}), false, ""},
      {"path starting with dash", Record({{"Path", "-rf"}}), false, "archive_unsafe_path"},
      {"path starting with at", Record({{"Path", "@list"}}), false, "archive_unsafe_path"},
      {"path escaping", Record({{"Path", "../x"}}), false, "archive_unsafe_path"},
      {"absolute path", Record({{"Path", "/etc/passwd"}}), false, "archive_unsafe_path"},
      {"missing path", Record({{"Path", "<absent>"}}), false, "archive_unsafe_path"},
      {"encrypted", Record({{"Encrypted", "+"}}), false, "archive_encrypted_unsupported"},
      {"no encrypted line", Record({{"Encrypted", "<absent>"}}), false,
       "archive_encrypted_unsupported"},
      {"symbolic link", Record({{"Symbolic Link", "target"}}), false,
       "archive_special_entry_rejected"},
      {"hard link", Record({{"Hard Link", "other"}}), false, "archive_special_entry_rejected"},
      {"empty link fields", Record({{"Symbolic Link", ""}, {"Hard Link", "-"}}), false, ""},
      {"alternate stream", Record({{"Alternate Stream", "+"}}), false,
       "archive_special_entry_rejected"},
      {"anti item", Record({{"Anti", "+"}}), false, "archive_special_entry_rejected"},
      {"split after single", Record({{"Split After", "+"}}), false,
       "archive_special_entry_rejected"},
      {"split after in a set", Record({{"Split After", "+"}, {"Split Before", "-"}}), true, ""},
      {"split before other value", Record({{"Split Before", "x"}}), true,
       "archive_special_entry_rejected"},
      {"reparse attribute", Record({{"Attributes", "AL"}}), false,
       "archive_special_entry_rejected"},
      {"unix mode accepted", Record({{"Attributes", "A -rwxr-xr-x"}}), false, ""},
      {"unix link mode", Record({{"Attributes", "A lrwxrwxrwx"}}), false,
       "archive_special_entry_rejected"},
      {"device mode", Record({{"Attributes", "A crw-rw-rw-"}}), false,
       "archive_special_entry_rejected"},
      {"fifo in mode field", Record({{"Mode", "prw-r--r--"}}), false,
       "archive_special_entry_rejected"},
      {"empty attributes", Record({{"Attributes", ""}}), false, ""},
      {"folder disagrees", Record({{"Attributes", "D"}, {"Folder", "-"}, {"Size", "0"}}), false,
       "archive_invalid_7zip_listing"},
      {"folder strange", Record({{"Folder", "x"}}), false, "archive_invalid_7zip_listing"},
      {"folder marks directory", Record({{"Folder", "+"}, {"Size", "0"}}), false, ""},
      {"directory with data", Record({{"Attributes", "D"}, {"Size", "5"}}), false,
       "archive_directory_with_data"},
      {"missing size", Record({{"Size", "<absent>"}}), false, "archive_invalid_7zip_listing"},
      {"negative size", Record({{"Size", "-1"}}), false, "archive_invalid_7zip_listing"},
      {"size not a number", Record({{"Size", "12kB"}}), false, "archive_invalid_7zip_listing"},
      {"size overflow", Record({{"Size", "99999999999999999999"}}), false,
       "archive_invalid_7zip_listing"},
      {"file above limit", Record({{"Size", "17179869185"}}), false, "archive_uncompressed_limit"},
      {"total above limit",
       Listing(
           {Record({{"Size", "17179869184"}}), Record({{"Path", "b"}, {"Size", "8589934593"}})}),
       false, "archive_uncompressed_limit"},
      {"total at limit",
       Listing(
           {Record({{"Size", "17179869184"}}), Record({{"Path", "b"}, {"Size", "8589934592"}})}),
       false, ""},
  };
  for (const Case& c : cases) {
    auto got = ParseSevenZipList(c.listing, {}, c.multi_volume);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    } else {
      // A row accepted by mistake ends the test here, because there would be no error whose
      // message could be compared. Differences in the message only mark the row and let the loop
      // go on.
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
  // Malformed records keep the plain code in their chain.
  auto bad = ParseSevenZipList(Record() + "garbage\n", {}, false);
  // Callers can match the error by identity even though its message carries the record number and
  // reason after the plain code.
  EXPECT_TRUE(Is(bad.error(), kErrInvalidListing));
  // Limits given by the caller apply too.
  EXPECT_EQ(ParseSevenZipList(Record({{"Size", "101"}}), small, false).error().message(),
            "archive_uncompressed_limit");
}

TEST(SevenZipListTest, EntryCountLimits) {
  std::vector<std::string> records;
  // The caller's limit of 100000 does not lift the parser's own ceiling: 2049 records are refused,
  // and after one is dropped 2048 pass.
  for (int i = 0; i < 2049; ++i) records.push_back(Record({{"Path", "f" + std::to_string(i)}}));
  Limits many;
  many.MaxEntries = 100000;
  EXPECT_EQ(ParseSevenZipList(Listing(records), many, false).error().message(),
            "archive_too_many_entries");
  records.pop_back();
  EXPECT_TRUE(ParseSevenZipList(Listing(records), many, false).ok());
  Limits few;
  few.MaxEntries = 10;
  // Below that ceiling the caller's value decides, so 11 records against a limit of 10 fail.
  records.resize(11);
  EXPECT_EQ(ParseSevenZipList(Listing(records), few, false).error().message(),
            "archive_too_many_entries");
}

TEST(BoundedBufferTest, RefusesGrowthBeyondMaximum) {
  BoundedBuffer buf(8);
  EXPECT_TRUE(buf.Write("1234").ok());
  // Reaching the maximum exactly is allowed: 4 + 4 fills all 8 bytes, and only the ninth is
  // refused, with the earlier content kept.
  EXPECT_TRUE(buf.Write("5678").ok());
  Error err = buf.Write("9");
  EXPECT_TRUE(Is(err, kErr7ZipOutputLimit));
  EXPECT_EQ(err.message(), "archive_7zip_output_limit");
  EXPECT_EQ(buf.Data(), "12345678");
  // A write that does not fit is refused whole. No three-byte beginning of "1234" is stored.
  BoundedBuffer small(3);
  EXPECT_TRUE(Is(small.Write("1234"), kErr7ZipOutputLimit));
  EXPECT_EQ(small.Data(), "");
}

TEST(SevenZipCommandTest, ExactArguments) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SevenZipTestCommand("7zz", "/a/b.7z.001"),
            (V{"7zz", "t", "-p-", "-bso0", "-bsp0", "/a/b.7z.001"}));
  EXPECT_EQ(SevenZipListCommand("7zz", "/a/b.rar"),
            (V{"7zz", "l", "-slt", "-ba", "-sccUTF-8", "-p-", "-bsp0", "/a/b.rar"}));
  // The -spd switch turns off wildcard matching, so "dir/x*.txt" names one entry and not a group.
  // The command for the whole archive carries neither a name nor this switch, and that difference
  // tells the two extract commands apart.
  EXPECT_EQ(SevenZipExtractFileCommand("7zz", "/a/b.rar", "dir/x*.txt"),
            (V{"7zz", "x", "-so", "-spd", "-sccUTF-8", "-p-", "-bsp0", "/a/b.rar", "dir/x*.txt"}));
  EXPECT_EQ(SevenZipExtractAllCommand("7zz", "/a/b.7z"),
            (V{"7zz", "x", "-so", "-sccUTF-8", "-p-", "-bsp0", "/a/b.7z"}));
}

}  // namespace
}  // namespace pellomira::archive
