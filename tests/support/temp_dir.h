// A private temporary directory removed with everything in it when the object goes away.
#pragma once

#include <string>

namespace pellomira::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  // Path() joined with `name`.
  std::string Join(const std::string& name) const;
  // Writes `data` to Path()/name, creating parent directories.
  void WriteFile(const std::string& name, const std::string& data) const;

 private:
  std::string path_;
};

// Reads a whole file; empty when missing.
std::string ReadFileOrEmpty(const std::string& path);
// Whether anything, a dangling link included, is at `path`.
bool Exists(const std::string& path);
// The size of the file at `path`; -1 when there is none.
long long FileSize(const std::string& path);

}  // namespace pellomira::testing
