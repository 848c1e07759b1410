// Region allocator: blocks come from a bump pointer in chunks, and are given
// back all at once, by deleting the arena or by releasing to a mark. Chunks are
// never returned to the system; they go to one process-wide free-chunk list and
// are reused by later arenas. The hash table, range set and suffix tree keep
// all their storage here; what an arena holds is left to its clients.
#pragma once

#include <cstdint>
#include <cstdio>

namespace skarn {

constexpr uint32_t ARENA_CHUNK_SIZE = 0x3000;  // standard capacity of a chunk
constexpr uint32_t ARENA_ALIGN = 4;            // requests are counted in multiples of this
constexpr uint32_t ARENA_MAGIC = 0xF3E63A61;   // magic word of a live arena
constexpr uint32_t ARENA_HEADER_SIZE = 40;     // counted size of the arena header
constexpr uint32_t ARENA_CHUNK_OVERHEAD = 44;  // counted system bytes beyond a chunk's capacity
constexpr uint32_t ARENA_MARK_SIZE = 12;       // counted size of a mark record

// The figures above are the arena's accounting as its users see it, that of
// 32-bit records: a chunk of capacity C costs C + 44 system bytes and carries
// a 40-byte header (later chunks an 8-byte link, so they offer C + 32 bytes),
// and a mark costs 12 bytes. On this 64-bit host the records hold 8-byte
// pointers and are larger (ARENA_HOST_HEADER_SIZE, sizeof(ArenaMark)). Each
// chunk reserves the host header where the counted one would be and is
// measured against it, and the system block is larger by the difference, so
// capacities, in_use and the system totals are exactly the counted figures.
// Blocks also start on 8-byte boundaries for the host's pointers: a request
// of an odd multiple of 4 bytes is counted as such but takes 4 more bytes of
// the chunk, and a mark takes 24.

struct ArenaChunk {
  ArenaChunk* next;  // following chunk in an arena's chain or in the free list
  char* end;         // one past the usable storage: chunk + header + capacity
};

struct ArenaMark {
  ArenaChunk* mark_chunk;  // the arena's mark_chunk before this mark
  ArenaMark* mark_top;     // the arena's newest mark before this one
  uint32_t in_use;         // the arena's in_use just after this record was taken
};

// An arena is the header at the start of its first chunk.
struct Arena : ArenaChunk {
  uint32_t magic;
  ArenaChunk* cur_chunk;   // last chunk of the chain
  char* avail;             // next free byte in cur_chunk
  char* limit;             // end of cur_chunk
  ArenaChunk* mark_chunk;  // cur_chunk when the newest mark was set; null without marks
  ArenaMark* mark_top;     // newest mark; null without marks
  uint32_t in_use;         // counted bytes handed out and not yet released
  uint32_t max_in_use;
};

// Where the host keeps what the counted 40-byte header describes.
constexpr uint32_t ARENA_HOST_HEADER_SIZE = (sizeof(Arena) + 7) & ~7u;

// The process-wide statistics; the free-chunk list is reached through
// arena_free_chunks().
struct ArenaTotals {
  uint32_t total_bytes;  // counted bytes requested from the system
  uint32_t cur_bytes;    // in_use summed over live arenas
  uint32_t max_bytes;    // peak of cur_bytes
  bool stats_enabled;    // while false the printers print nothing
};

Arena* arena_new();
void* arena_alloc(Arena* arena, uint32_t size);
void* arena_calloc(Arena* arena, uint32_t size);
void* arena_realloc(Arena* arena, uint32_t new_size, void* block, uint32_t old_size);
void arena_mark(Arena* arena);
void arena_release(Arena* arena);
void arena_delete(Arena* arena);
void arena_check(const Arena* arena);

// count * size bytes (zero-filled by the calloc form); a product beyond 32
// bits is exhausted memory.
void* arena_alloc_array(Arena* arena, uint64_t count, uint64_t size);
void* arena_calloc_array(Arena* arena, uint64_t count, uint64_t size);

void arena_print_stats(FILE* out);
void arena_print_usage(const Arena* arena, FILE* out);
void arena_usage(const Arena* arena);

const ArenaTotals& arena_totals();
void arena_set_stats_enabled(bool enabled);
ArenaChunk* arena_free_chunks();
uint32_t arena_chunk_capacity(const ArenaChunk* chunk);

}  // namespace skarn
