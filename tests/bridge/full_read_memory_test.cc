// A full read's memory does not grow with the file: no single allocation it makes comes near the
// size of a large hostile log. The test binary's global operator new records the largest block
// asked for while recording is on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "companion/bridge/reader.h"
#include "tests/support/fixtures.h"

namespace {

std::atomic<bool> g_recording{false};
std::atomic<std::size_t> g_largest{0};

}  // namespace

void* operator new(std::size_t size) {
  if (g_recording.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
    }
  }
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace velbrook::bridge {
namespace {

TEST(FileReads, FullReadMemoryDoesNotGrowWithTheFile) {
  testing::TempFolder dir;
  const std::string snapshot = testing::line_of(testing::snapshot_record("s1", 7));
  std::string bytes = snapshot + "\n" + std::string(std::size_t{20} << 20, '0') + "\n";
  for (int i = 0; i < 4; ++i)
    bytes += "{\"pad\": \"" + std::string(MAX_LINE_BYTES - 12, 'p') + "\"}\n";  // parsed, not kept
  bytes += snapshot + "\n";
  std::string path = dir.write("hostile.log", bytes);

  Reader reader;
  g_largest = 0;
  g_recording = true;
  SnapshotReadResult result = reader.load_latest_snapshot(path);
  g_recording = false;

  EXPECT_EQ(result.valid_count, 2);
  EXPECT_EQ(result.malformed_count, 1);
  EXPECT_EQ(result.ignored_count, 4);
  // The largest blocks are a parsed line's arena (about four times a line of at most 1 MiB) and
  // one piece of the file; the file is 24 MiB.
  EXPECT_LT(g_largest.load(), std::size_t{8} << 20);
}

}  // namespace
}  // namespace velbrook::bridge
