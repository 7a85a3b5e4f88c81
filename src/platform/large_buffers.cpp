#include "platform/large_buffers.hpp"

#include <malloc.h>

#include <cstdlib>

namespace calvenmoor {

void map_large_buffers_apart() { mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBufferBytes)); }

}  // namespace calvenmoor

namespace calvenmoor {

void give_freed_memory_back() {
  // Freeing a block above the allocator's consolidation size (64 KiB) and below the mapping
  // threshold merges the calling thread's free blocks and shrinks its arena's top, which
  // malloc_trim leaves alone in the arenas of other threads than the main one.
  std::free(std::malloc(kLargeBufferBytes / 2));
  malloc_trim(0);
}

}  // namespace calvenmoor
