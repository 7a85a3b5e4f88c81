#include "platform/large_buffers.hpp"

#include <malloc.h>

namespace calvenmoor {

void map_large_buffers_apart() { mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBufferBytes)); }

}  // namespace calvenmoor

namespace calvenmoor {

void give_freed_memory_back() { malloc_trim(0); }

}  // namespace calvenmoor
