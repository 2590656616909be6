/*
 * Checks publishing an extracted archive into the directory the archive lies in. A plan chooses
 * what to publish and under which name, an intent file in the extraction directory records it, the
 * payload's files are hard-linked to the target, and a verification later compares the target with
 * the extraction. Most tests call Extract first and hand the archive and its extraction directory
 * to PublishSameDirectory. The crash test stops a run through the step callback and calls again,
 * which must end in the same tree as an undisturbed run.
 */
#include "archive/publish.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "archive/errors.h"
#include "archive/extract.h"
#include "archive/names.h"
#include "archive_maker.h"
#include "base/strings.h"

namespace pellomira::archive {
namespace {

using testing::FileSha256;
using testing::Names;
using testing::TempDir;
using testing::Tree;
using testing::WriteBytes;

// Uses lstat, so a link would show its own mode and not that of its target. The mask 07777 keeps
// the setuid, setgid and sticky bits, so comparing with 0644 also proves that none of them is set.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// True for two hard links to one file. The device is compared too, because inode numbers are
// unique only within one file system. A missing path gives false.
bool SameInode(const std::string& a, const std::string& b) {
  struct stat x {
  }, y{};
  return lstat(a.c_str(), &x) == 0 && lstat(b.c_str(), &y) == 0 && x.st_ino == y.st_ino &&
         x.st_dev == y.st_dev;
}

// Extracts a ZIP of `files` named `name` inside `dir`; returns {archive, extraction directory}.
std::pair<std::string, std::string> Extract(const TempDir& dir, const std::string& name,
                                            const std::map<std::string, std::string>& files) {
  std::string archive = dir.Join(name);
  {
    // The block destroys the writer before the archive is hashed and extracted.
    testing::ZipWriter w(archive);
    for (auto& [file, data] : files) {
      // A key with a trailing slash becomes a directory entry and its data is ignored.
      if (EndsWith(file, "/")) {
        w.Dir(file);
      } else {
        w.File(file, data);
      }
    }
  }
  auto got = ExtractVerifiedNestedProgress(Context::Background(), archive, FileSha256(archive), {},
                                           0, nullptr);
  EXPECT_TRUE(got.ok()) << got.error().message();
  // EXPECT does not stop the test, so a failed extraction yields an empty directory name instead
  // of reading a value that is not there.
  return {archive, got.ok() ? *got : ""};
}

TEST(PublishTest, ArchiveBaseNames) {
  // Volume suffixes go together with the extension, whatever their letter case, while the rest
  // keeps its case: Show.PART001.rar gives Show. A dot alone does not end the name, so a.b.zip
  // gives a.b.
  const std::pair<const char*, const char*> cases[] = {
      {"/d/show.part1.rar", "show"},
      {"Show.PART001.rar", "Show"},
      {"movie.7z.001", "movie"},
      {"album.tar.gz", "album"},
      {"album.TGZ", "album"},
      {"album.tar", "album"},
      {"a.b.zip", "a.b"},
      {"x.rar", "x"},
      {"x.7z", "x"},
      {"noext", "noext"},
  };
  for (auto& [path, want] : cases) EXPECT_EQ(ArchiveBaseName(path), want) << path;
}

TEST(PublishTest, PlanFollowsThePayload) {
  struct Case {
    const char* name;
    const char* archive;
    std::vector<std::string> files;  // relative paths below the extraction directory
    // The values are the version, the kind, the name beside the archive and the root, which is the
    // path below the extraction directory; "." stands for all of it.
    PublishPlan want;
    std::string error;
  };
  // A lone file is published under its own name without its parent directories, and a lone top
  // directory keeps its name. Anything else goes into a directory named after the archive. The two
  // bad archive names come with two loose files because that is the case in which the archive's
  // name is used.
  const Case cases[] = {
      {"one nested file", "a.zip", {"dir/readme.txt"}, {2, "file", "readme.txt", "dir/readme.txt"}},
      {"one top directory",
       "a.zip",
       {"album/1.mp3", "album/2.mp3", "album/sub/"},
       {2, "directory", "album", "album"}},
      {"loose files", "show.part1.rar", {"a.txt", "b.txt"}, {2, "directory", "show", "."}},
      {"directory and file", "x.tar.gz", {"album/1.mp3", "cover.jpg"}, {2, "directory", "x", "."}},
      {"no files", "a.zip", {"empty/"}, {}, "archive_no_payload_files"},
      {"publishing marker inside",
       "a.zip",
       {"d/.pellomira-publishing.json", "d/x"},
       {},
       "archive_reserved_path"},
      {"unsafe archive name", "con.zip", {"a", "b"}, {}, "archive_unsafe_path"},
      {"empty archive name", ".zip", {"a", "b"}, {}, "archive_invalid_destination"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string ext = dir.Join("ext");
    ASSERT_TRUE(MkdirAll(ext, 0755).ok());
    // The marker lies among the payload but must not count as part of it; otherwise the row with
    // one nested file would see two files and plan a directory.
    WriteBytes(JoinPath(ext, std::string(kMarkerName)), "{}");
    for (const std::string& f : c.files) {
      if (EndsWith(f, "/")) {
        ASSERT_TRUE(MkdirAll(JoinPath(ext, f), 0755).ok());
      } else {
        WriteBytes(JoinPath(ext, f), "data");
      }
    }
    auto got = DeterminePublishPlan(dir.Join(c.archive), ext);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_TRUE(*got == c.want) << c.name << ": " << got->kind << " " << got->target << " "
                                  << got->root;
    }
  }
  // Links in the payload are refused.
  TempDir dir;
  WriteBytes(dir.Join("ext/a"), "x");
  ASSERT_EQ(symlink("/etc", dir.Join("ext/link").c_str()), 0);
  EXPECT_EQ(DeterminePublishPlan(dir.Join("a.zip"), dir.Join("ext")).error().message(),
            "archive_special_entry_rejected");
}

TEST(PublishTest, PublishesFileDirectoryAndLooseFilesAsHardLinks) {
  {
    TempDir dir;
    auto [archive, ext] = Extract(dir, "single.zip", {{"dir/readme.txt", "read me"}});
    auto got = PublishSameDirectory(Context::Background(), archive, ext);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, dir.Join("readme.txt"));
    // The same inode proves a link, where equal content would also fit a copy.
    EXPECT_TRUE(SameInode(*got, JoinPath(ext, "dir/readme.txt")));
    EXPECT_EQ(Mode(*got), 0644u);
    // The intent is a file of its own in the extraction directory, readable by its owner only, and
    // it is still there after publishing.
    EXPECT_EQ(Mode(JoinPath(ext, std::string(kIntentName))), 0600u);
    EXPECT_TRUE(VerifyPublishedSameDirectory(Context::Background(), archive, ext).ok());
  }
  {
    TempDir dir;
    auto [archive, ext] =
        Extract(dir, "music.zip", {{"album/1.mp3", "one"}, {"album/cd2/2.mp3", "two"}});
    auto got = PublishSameDirectory(Context::Background(), archive, ext);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, dir.Join("album"));
    EXPECT_EQ(Tree(*got), (std::map<std::string, std::string>{
                              {"1.mp3", "one"}, {"cd2/", ""}, {"cd2/2.mp3", "two"}}));
    // Directories cannot be hard-linked, so cd2 exists twice while the file in it is shared.
    EXPECT_TRUE(SameInode(JoinPath(*got, "cd2/2.mp3"), JoinPath(ext, "album/cd2/2.mp3")));
    EXPECT_EQ(Mode(*got), 0755u);
    EXPECT_EQ(Mode(JoinPath(*got, "cd2")), 0755u);
  }
  {
    TempDir dir;
    auto [archive, ext] = Extract(dir, "loose.zip", {{"a.txt", "a"}, {"b.txt", "b"}});
    auto got = PublishSameDirectory(Context::Background(), archive, ext);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Two loose files have no common top directory, so the archive's base name is used.
    EXPECT_EQ(*got, dir.Join("loose"));
    // The engine's own files stay in the extraction directory.
    EXPECT_EQ(Tree(*got), (std::map<std::string, std::string>{{"a.txt", "a"}, {"b.txt", "b"}}));
    // Publishing again finds the finished publication.
    auto again = PublishSameDirectory(Context::Background(), archive, ext);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(*again, *got);
  }
}

TEST(PublishTest, ExistingTargetIsNeverTouched) {
  TempDir dir;
  auto [archive, ext] = Extract(dir, "loose.zip", {{"a.txt", "a"}, {"b.txt", "b"}});
  // The target directory already holds one of the names to be published, with other content, so
  // merging into it would lose the user's file.
  WriteBytes(dir.Join("loose/a.txt"), "the user's file");
  auto got = PublishSameDirectory(Context::Background(), archive, ext);
  EXPECT_EQ(got.error().message(), "archive_destination_exists");
  EXPECT_EQ(testing::ReadFileOrEmpty(dir.Join("loose/a.txt")), "the user's file");

  TempDir dir2;
  auto [archive2, ext2] = Extract(dir2, "single.zip", {{"readme.txt", "new"}});
  // The same rule for a payload of one file, where the target is a file and not a directory.
  WriteBytes(dir2.Join("readme.txt"), "old");
  got = PublishSameDirectory(Context::Background(), archive2, ext2);
  EXPECT_EQ(got.error().message(), "archive_destination_exists");
  EXPECT_EQ(testing::ReadFileOrEmpty(dir2.Join("readme.txt")), "old");
}

TEST(PublishTest, VerificationNoticesChanges) {
  TempDir dir;
  auto [archive, ext] = Extract(dir, "music.zip", {{"album/1.mp3", "one"}, {"album/2.mp3", "two"}});
  ASSERT_TRUE(PublishSameDirectory(Context::Background(), archive, ext).ok());
  std::string published = dir.Join("album/1.mp3");
  // A copy with the same content is not the published file.
  ASSERT_EQ(unlink(published.c_str()), 0);
  // Written after the unlink, the file gets an inode of its own. Writing in place would have
  // changed the extracted file as well, and both names would still share one inode.
  WriteBytes(published, "one");
  EXPECT_EQ(VerifyPublishedSameDirectory(Context::Background(), archive, ext).message(),
            "archive_published_file_changed");
  // A missing file is reported differently from a replaced one.
  ASSERT_EQ(unlink(published.c_str()), 0);
  EXPECT_EQ(VerifyPublishedSameDirectory(Context::Background(), archive, ext).message(),
            "archive_published_file_missing");
}

TEST(PublishTest, InvalidIntentIsRefused) {
  // Each row breaks one rule: the version, the kind, a target with a slash, a target of "..", a
  // root outside the extraction directory, a root that is a directory for kind file, a root that
  // does not exist, a root that is a file for kind directory, an empty target, and text that is
  // not JSON.
  const std::string cases[] = {
      R"({"version":1,"kind":"directory","target":"x","root":"."})",
      R"({"version":2,"kind":"link","target":"x","root":"."})",
      R"({"version":2,"kind":"directory","target":"a/b","root":"."})",
      R"({"version":2,"kind":"directory","target":"..","root":"."})",
      R"({"version":2,"kind":"directory","target":"x","root":"../etc"})",
      R"({"version":2,"kind":"file","target":"x","root":"."})",
      R"({"version":2,"kind":"file","target":"x","root":"missing"})",
      R"({"version":2,"kind":"directory","target":"x","root":"a.txt"})",
      R"({"version":2,"kind":"directory","target":"","root":"."})",
      R"(not json)",
  };
  for (const std::string& intent : cases) {
    TempDir dir;
    auto [archive, ext] = Extract(dir, "loose.zip", {{"a.txt", "a"}, {"b.txt", "b"}});
    // Planted before the first publication, as if an earlier run had left it. It must be refused,
    // not replaced by a new plan, although the payload itself could be published.
    WriteBytes(JoinPath(ext, std::string(kIntentName)), intent);
    auto got = PublishSameDirectory(Context::Background(), archive, ext);
    EXPECT_EQ(got.error().message(), "archive_publish_intent_invalid") << intent;
    // The refusal comes before anything is created beside the archive.
    EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"loose.zip", "loose.zip.extracted"}));
  }
  // Here the extraction directory does not exist, which has an error of its own.
  TempDir dir;
  EXPECT_EQ(PublishSameDirectory(Context::Background(), dir.Join("x.zip"), dir.Join("none"))
                .error()
                .message(),
            "archive_staging_invalid");
}

// The archive's directory after a publication, without the archive (its time stamps differ
// from run to run) and without the extraction directory.
std::map<std::string, std::string> Published(const TempDir& dir) {
  std::map<std::string, std::string> tree;
  for (auto& [path, data] : Tree(dir.Path())) {
    // The test looks at the whole path, so it drops the archive and also everything below
    // "<name>.zip.extracted". A payload name containing ".zip" would be dropped too and go
    // unchecked.
    if (path.find(".zip") == std::string::npos) tree[path] = data;
  }
  return tree;
}

TEST(PublishTest, ResumesAfterACrashBetweenAnySteps) {
  // One payload for each shape of plan: a lone file, a lone top directory and loose entries.
  const std::map<std::string, std::map<std::string, std::string>> payloads = {
      {"single.zip", {{"deep/readme.txt", "read me"}}},
      {"music.zip", {{"album/1.mp3", "one"}, {"album/cd2/2.mp3", "two"}, {"album/3.mp3", "3"}}},
      {"loose.zip", {{"a.txt", "a"}, {"sub/b.txt", "b"}, {"sub/c.txt", "c"}}},
  };
  for (auto& [name, files] : payloads) {
    SCOPED_TRACE(name);
    TempDir clean_dir;
    auto [clean_archive, clean_ext] = Extract(clean_dir, name, files);
    std::vector<std::string> steps;
    auto clean = PublishSameDirectory(Context::Background(), clean_archive, clean_ext,
                                      [&](std::string_view step) {
                                        // Returning an empty Error lets the run go on. The names
                                        // gathered here set how many stops are tried below and
                                        // label them.
                                        steps.emplace_back(step);
                                        return Error{};
                                      });
    ASSERT_TRUE(clean.ok()) << clean.error().message();
    const auto want = Published(clean_dir);
    // With no steps reported the loop below would not run and the test would pass without trying a
    // stop.
    ASSERT_GE(steps.size(), 3u);

    for (size_t crash_at = 0; crash_at < steps.size(); ++crash_at) {
      SCOPED_TRACE("crash after step " + std::to_string(crash_at) + " " + steps[crash_at]);
      TempDir dir;
      auto [archive, ext] = Extract(dir, name, files);
      size_t seen = 0;
      const Error crash = Error::New("simulated crash");
      auto first = PublishSameDirectory(Context::Background(), archive, ext, [&](std::string_view) {
        // The comparison uses the count before the increment, so crash_at 0 stops at the first
        // step reported. A fresh extraction each round keeps one stop from affecting the next.
        return seen++ == crash_at ? crash : Error{};
      });
      // Getting the callback's own error back shows that the run ended at the chosen step and not
      // through some other failure.
      ASSERT_TRUE(Is(first.error(), crash)) << first.error().message();
      auto resumed = PublishSameDirectory(Context::Background(), archive, ext);
      ASSERT_TRUE(resumed.ok()) << resumed.error().message();
      // The two runs use different temporary directories, so only the last path component can be
      // compared.
      EXPECT_EQ(BaseName(*resumed), BaseName(*clean));
      EXPECT_EQ(Published(dir), want);
      EXPECT_TRUE(VerifyPublishedSameDirectory(Context::Background(), archive, ext).ok());
      // single.zip is published as a file, the other two as directories.
      EXPECT_EQ(Mode(*resumed), name == "single.zip" ? 0644u : 0755u);
    }
  }
}

TEST(PublishTest, ResumesAfterACrashThatLeftAnEmptyIntent) {
  TempDir dir;
  auto [archive, ext] = Extract(dir, "loose.zip", {{"a.txt", "a"}, {"b.txt", "b"}});
  // An empty intent is what remains when a run dies after creating the file and before writing it.
  // Unlike the text "not json", which is refused above, it must not block publishing, and the
  // usual target is chosen.
  WriteBytes(JoinPath(ext, std::string(kIntentName)), "");
  auto got = PublishSameDirectory(Context::Background(), archive, ext);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(Tree(*got), (std::map<std::string, std::string>{{"a.txt", "a"}, {"b.txt", "b"}}));
}

}  // namespace
}  // namespace pellomira::archive
