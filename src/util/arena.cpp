// Arena allocator: chunk management, bump allocation, marks, statistics and
// the two failure exits (exhausted memory, damaged arena), which print their
// message on stderr and exit with status -1. Callers own what they store.
#include "util/arena.h"

#include <cstdlib>
#include <cstring>

#include "util/exit.h"

namespace skarn {
namespace {

// The one process-wide state of the support library.
ArenaChunk* free_chunks = nullptr;
ArenaTotals totals = {};

// Later chunks use storage from here on, so that they offer 32 bytes more
// than their measured capacity, as a chunk whose counted link header is 8
// bytes would: host header - 40 + 8.
constexpr uint32_t CHUNK_STORAGE_OFFSET = ARENA_HOST_HEADER_SIZE - (ARENA_HEADER_SIZE - 8);
static_assert(CHUNK_STORAGE_OFFSET >= sizeof(ArenaChunk));
static_assert(CHUNK_STORAGE_OFFSET % 8 == 0);

uint64_t round4(uint64_t n) {
  return (n + 3) & ~uint64_t{3};
}

// Blocks start on 8-byte boundaries on this host, so that the pointers that
// clients keep in arena memory are aligned; the padding is not counted.
uint64_t host_round(uint64_t n) {
  return (n + 7) & ~uint64_t{7};
}

[[noreturn]] void out_of_memory(uint64_t size) {
  std::fprintf(stderr, "Arena: Malloc could not allocate %lld bytes of memory.\n",
               static_cast<long long>(size));
  throw ExitRequest(-1);
}

// size is the counted request; the host block is larger by the difference of
// the headers. A request that the 32-bit accounting cannot express fails as
// exhausted memory instead of wrapping around.
ArenaChunk* arena_sys_alloc(uint64_t size) {
  if (size > UINT32_MAX) out_of_memory(size);
  void* p = std::malloc(size + (ARENA_HOST_HEADER_SIZE - ARENA_HEADER_SIZE));
  if (!p) out_of_memory(size);
  totals.total_bytes += static_cast<uint32_t>(size);
  return static_cast<ArenaChunk*>(p);
}

ArenaChunk* arena_get_chunk(uint64_t capacity) {
  for (ArenaChunk** link = &free_chunks; *link; link = &(*link)->next) {
    ArenaChunk* chunk = *link;
    if (arena_chunk_capacity(chunk) >= capacity) {
      *link = chunk->next;
      return chunk;
    }
  }
  // A large request gets one standard chunk's worth of room beyond it.
  if (capacity > ARENA_CHUNK_SIZE) capacity += ARENA_CHUNK_SIZE;
  ArenaChunk* chunk = arena_sys_alloc(capacity + ARENA_CHUNK_OVERHEAD);
  chunk->end = reinterpret_cast<char*>(chunk) + ARENA_HOST_HEADER_SIZE + capacity;
  return chunk;
}

void arena_add_chunk(Arena* arena, ArenaChunk* chunk) {
  arena->cur_chunk->next = chunk;
  arena->cur_chunk = chunk;
  arena->avail = reinterpret_cast<char*>(chunk) + CHUNK_STORAGE_OFFSET;
  arena->limit = chunk->end;
}

// Hands out host_bytes of storage and counts `counted` bytes of it.
void* arena_take(Arena* arena, uint64_t counted, uint64_t host_bytes) {
  if (static_cast<uint64_t>(arena->limit - arena->avail) < host_bytes) {
    uint64_t capacity = counted > ARENA_CHUNK_SIZE ? counted : ARENA_CHUNK_SIZE;
    arena_add_chunk(arena, arena_get_chunk(capacity));
  }
  char* result = arena->avail;
  arena->avail += host_bytes;
  uint32_t b = static_cast<uint32_t>(counted);
  arena->in_use += b;
  totals.cur_bytes += b;
  if (totals.cur_bytes > totals.max_bytes) totals.max_bytes = totals.cur_bytes;
  if (arena->in_use > arena->max_in_use) arena->max_in_use = arena->in_use;
  return result;
}

}  // namespace

uint32_t arena_chunk_capacity(const ArenaChunk* chunk) {
  return static_cast<uint32_t>(chunk->end - reinterpret_cast<const char*>(chunk) -
                               ARENA_HOST_HEADER_SIZE);
}

Arena* arena_new() {
  Arena* arena = static_cast<Arena*>(arena_get_chunk(ARENA_CHUNK_SIZE));
  arena->cur_chunk = arena;
  arena->avail = reinterpret_cast<char*>(arena) + ARENA_HOST_HEADER_SIZE;
  arena->limit = arena->end;
  arena->mark_top = nullptr;
  arena->mark_chunk = nullptr;
  arena->in_use = 0;
  arena->max_in_use = 0;
  arena->magic = ARENA_MAGIC;
  return arena;
}

void* arena_alloc(Arena* arena, uint32_t size) {
  uint64_t b = round4(size);
  if (b > UINT32_MAX) out_of_memory(b + ARENA_CHUNK_SIZE + ARENA_CHUNK_OVERHEAD);
  return arena_take(arena, b, host_round(size));
}

void* arena_calloc(Arena* arena, uint32_t size) {
  void* p = arena_alloc(arena, size);
  std::memset(p, 0, size);
  return p;
}

void* arena_alloc_array(Arena* arena, uint64_t count, uint64_t size) {
  if (size != 0 && count > UINT32_MAX / size) {
    out_of_memory(count * size + ARENA_CHUNK_SIZE + ARENA_CHUNK_OVERHEAD);
  }
  return arena_alloc(arena, static_cast<uint32_t>(count * size));
}

void* arena_calloc_array(Arena* arena, uint64_t count, uint64_t size) {
  void* p = arena_alloc_array(arena, count, size);
  std::memset(p, 0, count * size);
  return p;
}

void* arena_realloc(Arena* arena, uint32_t new_size, void* block, uint32_t old_size) {
  uint64_t nb = round4(new_size), ob = round4(old_size);
  if (nb <= ob) return block;
  char* p = static_cast<char*>(block);
  // The newest block grows in place while its chunk has room; the statistics
  // are left as they were on this path.
  if (p + host_round(old_size) == arena->avail &&
      host_round(new_size) <= static_cast<uint64_t>(arena->limit - p)) {
    arena->avail = p + host_round(new_size);
    return block;
  }
  void* fresh = arena_alloc(arena, new_size);
  std::memcpy(fresh, block, ob);
  return fresh;
}

void arena_mark(Arena* arena) {
  ArenaMark* rec =
      static_cast<ArenaMark*>(arena_take(arena, ARENA_MARK_SIZE, host_round(sizeof(ArenaMark))));
  rec->mark_chunk = arena->mark_chunk;
  rec->mark_top = arena->mark_top;
  rec->in_use = arena->in_use;  // includes the record itself
  arena->mark_chunk = arena->cur_chunk;
  arena->mark_top = rec;
}

void arena_release(Arena* arena) {
  ArenaChunk* old = arena->cur_chunk;
  ArenaMark* rec = arena->mark_top;
  arena->cur_chunk = arena->mark_chunk;
  arena->avail = reinterpret_cast<char*>(rec);
  arena->limit = arena->cur_chunk->end;
  arena->mark_chunk = rec->mark_chunk;
  arena->mark_top = rec->mark_top;
  uint32_t d = arena->in_use - rec->in_use;
  arena->in_use = rec->in_use;
  totals.cur_bytes -= d;
  // The chunks appended since the mark go, in their order, to the front of
  // the free list.
  if (old != arena->cur_chunk) {
    old->next = free_chunks;
    free_chunks = arena->cur_chunk->next;
  }
}

void arena_delete(Arena* arena) {
  arena->cur_chunk->next = free_chunks;
  free_chunks = arena;
  totals.cur_bytes -= arena->in_use;
  arena->magic = 0;
}

void arena_check(const Arena* arena) {
  if (arena->magic != ARENA_MAGIC) {
    std::fprintf(stderr, "Arena: Bad Arena passed as argument.\n");
    throw ExitRequest(-1);
  }
}

void arena_print_stats(FILE* out) {
  if (!totals.stats_enabled) return;
  double total = totals.total_bytes, max = totals.max_bytes;
  // Before any chunk was obtained nothing has been wasted.
  double utilization = total == 0 ? 100.0 : 100 - (total - max) * 100 / total;
  std::fprintf(out, "\nMaximum space allocated: %d bytes\n", static_cast<int>(totals.max_bytes));
  std::fprintf(out, "Total space consumed in chunks: %d bytes\n",
               static_cast<int>(totals.total_bytes));
  std::fprintf(out, "%1.2f%% utilization\n\n", utilization);
}

void arena_print_usage(const Arena* arena, FILE* out) {
  if (!totals.stats_enabled) return;
  std::fprintf(out, "current:\t%10d bytes, max:\t%10d bytes\n", static_cast<int>(arena->in_use),
               static_cast<int>(arena->max_in_use));
}

void arena_usage(const Arena* arena) {
  arena_print_usage(arena, stderr);
}

const ArenaTotals& arena_totals() {
  return totals;
}
void arena_set_stats_enabled(bool enabled) {
  totals.stats_enabled = enabled;
}
ArenaChunk* arena_free_chunks() {
  return free_chunks;
}

}  // namespace skarn
