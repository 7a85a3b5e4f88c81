#pragma once
// Where the allocator puts large buffers (download and upload chunks, envelopes). By default
// glibc moves its mapping threshold up to the largest block freed so far, so that chunk-sized
// buffers end up in the heap, where freed memory mostly stays: a few downloads to phones that
// vanished left hundreds of MiB held. With a fixed threshold each large buffer is mapped on
// its own and given back to the system when freed; the streams reuse theirs, so this costs no
// mapping per chunk.
#include <cstddef>

namespace calvenmoor {

inline constexpr std::size_t kLargeBufferBytes = 256 * 1024;

// Call once at start, before other threads run.
void map_large_buffers_apart();

// Returns what the allocator holds free to the system: all of the calling thread's arena,
// and what other arenas hold in their free lists; for the thread that just made and freed
// many small blocks (a large listing, a burst of changes). It walks every arena, so it runs
// on the blocking pool.
void give_freed_memory_back();

}  // namespace calvenmoor
