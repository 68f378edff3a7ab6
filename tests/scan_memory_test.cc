// Tests of what the layout of an input costs in memory: ScanInput keeps
// views into the text, so its layout grows with the text and not with the
// number of strings the text holds.
//
// Every allocation through the global operator new is counted in bytes in
// this binary. ThreadSanitizer's runtime defines the global operator new
// itself, so under it the replacement is left out and the tests are skipped.

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "input/scan.h"
#include "support/sanitizer.h"

namespace {

size_t g_allocated_bytes = 0;  // live, through operator new

}  // namespace

#ifndef NATJOIN_TSAN
void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  g_allocated_bytes += malloc_usable_size(p);
  return p;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_allocated_bytes -= malloc_usable_size(p);
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
#endif  // NATJOIN_TSAN

namespace natjoin::internal {
namespace {

// An input of `tables` one-row tables T0, T1, ... of the attributes
// a, b and c, all joined.
std::string ManySmallTables(int tables) {
  std::string text = "JOIN(";
  for (int i = 0; i < tables; ++i) {
    text.append(i == 0 ? "T" : ",T").append(std::to_string(i));
  }
  text.append(")\n--\n");
  for (int i = 0; i < tables; ++i) {
    text.append("T").append(std::to_string(i));
    text.append("(a int, b int, c int)\n1,2,3\n\n");
  }
  return text;
}

// Regression: a block's layout held its name, attribute names and types as
// strings in vectors of their own, and the blocks vector grew by doubling,
// so that 20,000 one-row tables took twelve times the bytes of their text.
TEST(ScanMemoryTest, LayoutOfManySmallBlocksIsProportionalToText) {
#ifdef NATJOIN_TSAN
  GTEST_SKIP() << "ThreadSanitizer replaces operator new; bytes are not "
                  "counted";
#endif
  const std::string text = ManySmallTables(20000);
  const size_t before = g_allocated_bytes;
  InputLayout layout;
  ASSERT_TRUE(ScanInput("in.txt", text, &layout).ok());
  ASSERT_EQ(layout.blocks.size(), size_t{20000});
  EXPECT_LE(g_allocated_bytes - before, 3 * text.size());
}

}  // namespace
}  // namespace natjoin::internal
