// The engine's per-session memory: what it hands out holds what was written,
// at the C heap's alignment, and a freed block serves the next of its size.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "http/qorHTTP2_SessionMemory.h"

namespace {

bool Aligned(const void* P) { return reinterpret_cast<uintptr_t>(P) % alignof(std::max_align_t) == 0; }

TEST(HTTP2SessionMemory, BlocksAreReusedBySizeAndBigOnesGoBackToTheHeap) {
  TqorHTTP2SessionMemory m;
  nghttp2_mem* mem = m.Mem();
  void* a = mem->malloc(100, mem->mem_user_data);
  ASSERT_TRUE(a && Aligned(a));
  mem->free(a, mem->mem_user_data);
  EXPECT_EQ(m.KeptBlocks(), 1u);
  // Same class (97..128 bytes): the same block again.
  void* b = mem->malloc(120, mem->mem_user_data);
  EXPECT_EQ(b, a);
  EXPECT_EQ(m.KeptBlocks(), 0u);
  // Another class gets a block of its own.
  void* c = mem->malloc(20, mem->mem_user_data);
  EXPECT_NE(c, b);
  mem->free(b, mem->mem_user_data);
  mem->free(c, mem->mem_user_data);
  EXPECT_EQ(m.KeptBlocks(), 2u);
  // Above the largest class nothing is kept.
  void* big = mem->malloc(100000, mem->mem_user_data);
  ASSERT_TRUE(big && Aligned(big));
  mem->free(big, mem->mem_user_data);
  EXPECT_EQ(m.KeptBlocks(), 2u);
  mem->free(nullptr, mem->mem_user_data);
}

TEST(HTTP2SessionMemory, CallocZeroesAReusedBlockAndReallocKeepsTheBytes) {
  TqorHTTP2SessionMemory m;
  nghttp2_mem* mem = m.Mem();
  auto* dirty = static_cast<unsigned char*>(mem->malloc(64, mem->mem_user_data));
  std::memset(dirty, 0xAB, 64);
  mem->free(dirty, mem->mem_user_data);
  auto* z = static_cast<unsigned char*>(mem->calloc(8, 8, mem->mem_user_data));
  ASSERT_EQ(z, dirty);
  EXPECT_EQ(std::vector<unsigned char>(z, z + 64), std::vector<unsigned char>(64, 0));
  mem->free(z, mem->mem_user_data);

  // Grown within its class, into another class, past the largest, and back.
  std::string pattern;
  for (int i = 0; i < 5000; ++i) pattern += static_cast<char>('a' + i % 26);
  void* p = mem->realloc(nullptr, 10, mem->mem_user_data);
  std::memcpy(p, pattern.data(), 10);
  size_t have = 10;
  for (size_t size : {30u, 300u, 2048u, 2049u, 5000u, 100u, 7u}) {
    p = mem->realloc(p, size, mem->mem_user_data);
    ASSERT_TRUE(p && Aligned(p)) << size;
    const size_t kept = std::min(have, size);
    EXPECT_EQ(std::string(static_cast<char*>(p), kept), pattern.substr(0, kept)) << size;
    std::memcpy(p, pattern.data(), size);
    have = size;
  }
  mem->free(p, mem->mem_user_data);
}

}  // namespace
