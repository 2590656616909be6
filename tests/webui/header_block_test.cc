/*
 * Tests the scanner that finds the end of an HTTP header block in a receive buffer and enforces
 * limits on its bytes and header lines. Scan is given everything received so far, not just the new
 * bytes, and End is read only after kComplete. One test scans whole buffers, the other grows them
 * byte by byte.
 */
#include "webui/header_block.h"

#include <gtest/gtest.h>

#include <string>

namespace pellomira::webui {
namespace {

using State = HeaderBlockScanner::State;

TEST(HeaderBlockScannerTest, WholeBlocks) {
  const std::string request = "GET / HTTP/1.1\r\n";
  struct Case {
    std::string name;
    std::string received;
    State state;
    // Offset just past the blank line: 16 bytes of request line, 9 of "Host: a" and 2 for the
    // blank line make 27, with BODY left out. Zero means the row does not check it.
    size_t end = 0;
  } cases[] = {
      {"no headers", request + "\r\n", State::kComplete, 18},
      {"with body after", request + "Host: a\r\n\r\nBODY", State::kComplete, 27},
      {"request line with bare LF", "GET / HTTP/1.1\nHost: a\r\n\r\n", State::kComplete, 26},
      {"bare LF blank line does not end it", request + "Host: a\n\n", State::kIncomplete},
      {"no blank line yet", request + "Host: a\r\n", State::kIncomplete},
      {"partial request line", "GET / HT", State::kIncomplete},
      {"100 header lines",
       request +
           [] {
             std::string h;
             for (int i = 0; i < 100; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
             return h + "\r\n";
           }(),
       State::kComplete},
      {"101 header lines",
       request +
           [] {
             std::string h;
             // These lines total about 900 bytes, below the 1024 limit, so it is the line count
             // that refuses the block.
             for (int i = 0; i < 101; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
             return h + "\r\n";
           }(),
       State::kTooLarge},
      {"101 header lines, block not ended",
       request +
           [] {
             std::string h;
             // Too many lines are refused at once, without waiting for a blank line that may never
             // come.
             for (int i = 0; i < 101; ++i) h += "X: v\r\n";
             return h;
           }(),
       State::kTooLarge},
      {"block exactly at the limit", request + "X: " + std::string(1024 - 18 - 5, 'v') + "\r\n\r\n",
       State::kComplete, 1024},
      {"complete block one byte over",
       request + "X: " + std::string(1024 - 18 - 4, 'v') + "\r\n\r\n", State::kTooLarge},
      {"one long line without end", std::string(1025, 'a'), State::kTooLarge},
  };
  for (const Case& c : cases) {
    HeaderBlockScanner s(1024, 100);
    EXPECT_EQ(s.Scan(c.received), c.state) << c.name;
    if (c.state == State::kComplete && c.end != 0) {
      EXPECT_EQ(s.End(), c.end) << c.name;
    }
  }
}

// The same verdicts when the bytes arrive one at a time, and again after Reset.
TEST(HeaderBlockScannerTest, ByteByByte) {
  const std::string block = "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n";
  HeaderBlockScanner s(1024, 100);
  for (int round = 0; round < 2; ++round) {
    std::string received;
    // Stops one byte short, so even a buffer ending in "\r\n\r" must still count as incomplete.
    for (size_t i = 0; i + 1 < block.size(); ++i) {
      received += block[i];
      ASSERT_EQ(s.Scan(received), State::kIncomplete) << i;
    }
    received += block.back();
    ASSERT_EQ(s.Scan(received), State::kComplete);
    EXPECT_EQ(s.End(), block.size());
    s.Reset();
  }
  std::string line;
  // With no line end in the input, only the byte limit can trip: 64 bytes still wait for more, the
  // 65th is too many.
  HeaderBlockScanner small(64, 100);
  for (int i = 0; i < 64; ++i) {
    line += 'x';
    ASSERT_EQ(small.Scan(line), State::kIncomplete);
  }
  line += 'x';
  EXPECT_EQ(small.Scan(line), State::kTooLarge);
}

}  // namespace
}  // namespace pellomira::webui
