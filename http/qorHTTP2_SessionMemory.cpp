/*
 * Gives nghttp2 four C callbacks that lead back to one object, which rounds small requests up to a
 * size class and keeps freed blocks of that class on a linked list. A header before each block
 * records its class, so the bare pointer is enough to free or resize it. FLock guards the lists
 * and their count, while the heap calls in Allocate and Release run outside it. The engine must
 * return its blocks before the object goes, because the destructor frees only what the lists hold.
 */
#include "http/qorHTTP2_SessionMemory.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Each block starts with its size class (or kBig), padded so that what the
// engine gets keeps the C heap's alignment.
struct alignas(alignof(std::max_align_t)) TBlockHead {
  size_t Class;
};
// Cannot clash with a real class, since those run from 0 to 63. It is also the largest size_t,
// which the overflow checks build on.
constexpr size_t kBig = ~size_t(0);

TBlockHead* HeadOf(void* Block) { return static_cast<TBlockHead*>(Block) - 1; }

}  // namespace

TqorHTTP2SessionMemory::TqorHTTP2SessionMemory() {
  FMem.mem_user_data = this;
  FMem.malloc = [](size_t size, void* self) { return static_cast<TqorHTTP2SessionMemory*>(self)->Allocate(size); };
  FMem.free = [](void* ptr, void* self) { static_cast<TqorHTTP2SessionMemory*>(self)->Release(ptr); };
  FMem.calloc = [](size_t n, size_t size, void* self) -> void* {
    // Dividing instead of multiplying keeps n * size from wrapping round to a small block.
    if (size != 0 && n > (kBig - sizeof(TBlockHead)) / size) return nullptr;
    void* p = static_cast<TqorHTTP2SessionMemory*>(self)->Allocate(n * size);
    if (p) std::memset(p, 0, n * size);
    return p;
  };
  FMem.realloc = [](void* ptr, size_t size, void* self) {
    return static_cast<TqorHTTP2SessionMemory*>(self)->Resize(ptr, size);
  };
}

TqorHTTP2SessionMemory::~TqorHTTP2SessionMemory() {
  for (TFree*& list : FFree)
    while (list) {
      TFree* next = list->Next;
      std::free(HeadOf(list));
      list = next;
    }
}

void* TqorHTTP2SessionMemory::Allocate(size_t Size) {
  if (Size > kLargest) {
    if (Size > kBig - sizeof(TBlockHead)) return nullptr;
    auto* head = static_cast<TBlockHead*>(std::malloc(sizeof(TBlockHead) + Size));
    if (!head) return nullptr;
    head->Class = kBig;
    return head + 1;
  }
  // Rounds up in steps of 32: 1 to 32 bytes give class 0, 33 gives class 1 and 2048 gives 63, the
  // last list.
  const size_t cls = Size == 0 ? 0 : (Size - 1) / kStep;
  {
    std::lock_guard lock(FLock);
    if (TFree* f = FFree[cls]) {
      FFree[cls] = f->Next;
      --FKept;
      return f;
    }
  }
  auto* head = static_cast<TBlockHead*>(std::malloc(sizeof(TBlockHead) + (cls + 1) * kStep));
  if (!head) return nullptr;
  head->Class = cls;
  return head + 1;
}

void TqorHTTP2SessionMemory::Release(void* Block) {
  if (!Block) return;
  TBlockHead* head = HeadOf(Block);
  if (head->Class == kBig) {
    std::free(head);
    return;
  }
  // The link overwrites the block's first bytes, so the header in front of it stays valid for the
  // next Allocate.
  auto* f = static_cast<TFree*>(Block);
  std::lock_guard lock(FLock);
  f->Next = FFree[head->Class];
  FFree[head->Class] = f;
  ++FKept;
}

void* TqorHTTP2SessionMemory::Resize(void* Block, size_t Size) {
  if (!Block) return Allocate(Size);
  TBlockHead* head = HeadOf(Block);
  const size_t have = head->Class == kBig ? 0 : (head->Class + 1) * kStep;
  // A class 1 block holds 64 bytes, so going from 40 to 60, or down to 10, changes nothing.
  if (head->Class != kBig && Size <= have) return Block;
  if (head->Class == kBig && Size > kLargest) {
    if (Size > kBig - sizeof(TBlockHead)) return nullptr;
    auto* grown = static_cast<TBlockHead*>(std::realloc(head, sizeof(TBlockHead) + Size));
    return grown ? grown + 1 : nullptr;
  }
  // If this fails the old block is untouched and still the caller's, as with realloc.
  void* to = Allocate(Size);
  if (!to) return nullptr;
  // A big block shrinking into a class: the class's size is what fits.
  const size_t keep = head->Class == kBig ? Size : have;
  // Copies the smaller of the two sizes: 64 bytes when a class 1 block grows to 100.
  std::memcpy(to, Block, keep < Size ? keep : Size);
  Release(Block);
  return to;
}

size_t TqorHTTP2SessionMemory::KeptBlocks() const {
  std::lock_guard lock(FLock);
  return FKept;
}
