// Extracts one archive with the engine and prints the seconds it took, for run.sh to compare
// with the usual command-line tools. Usage: archive_extract_bench ARCHIVE [NESTED_DEPTH]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/extract.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ARCHIVE [NESTED_DEPTH]\n", argv[0]);
    return 2;
  }
  int depth = argc > 2 ? std::atoi(argv[2]) : 0;
  // The digest ties the result to the archive; the engine does not recompute it, so the
  // benchmark measures extraction alone.
  const std::string digest(64, '0');
  auto start = std::chrono::steady_clock::now();
  auto got = pellomira::archive::ExtractVerifiedNestedProgress(pellomira::Context::Background(),
                                                               argv[1], digest, {}, depth, nullptr);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!got.ok()) {
    std::fprintf(stderr, "extraction failed: %s\n", got.error().message().c_str());
    return 1;
  }
  std::printf("%.3f\n", seconds);
  return 0;
}
