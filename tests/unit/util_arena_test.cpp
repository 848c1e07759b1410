// Arena allocator: chunk sizes and reuse, counting, marks, the failure exits
// and the printers; also the support library's assertion check.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "util/arena.h"
#include "util/check.h"
#include "util/exit.h"
#include "util/strutil.h"
#include "util_capture.h"

namespace skarn {
namespace {

using testing_support::capture_file;

// The free-chunk list is shared by the whole process. Each test starts with it
// empty (the chunks on it are parked in live arenas), so that what a request
// takes from the system is predictable.
class ArenaTest : public ::testing::Test {
 protected:
  // Each arena_new takes a chunk off the shared free list, so the loop ends once the list is
  // empty. The new arenas must stay alive until TearDown, because deleting one here would put its
  // chunk straight back.
  void SetUp() override {
    while (arena_free_chunks()) parked_.push_back(arena_new());
  }
  // Deleting the parked arenas returns their chunks to the free list for later tests. The
  // statistics switch is reset here because it is process-wide and a test may have turned it on.
  void TearDown() override {
    for (Arena* a : parked_) arena_delete(a);
    arena_set_stats_enabled(false);
  }
  // Bytes taken from the system by the whole process. Reusing a free chunk leaves this unchanged,
  // so tests compare it before and after a step to see whether new memory was needed.
  static uint32_t total() { return arena_totals().total_bytes; }
  // Bytes in use over the whole process. It includes whatever other live arenas hold, so tests
  // look at differences and not at absolute values.
  static uint32_t current() { return arena_totals().cur_bytes; }
  // Copies the chunk pointers in link order, head first, so that a test can compare both the
  // content and the order of the list.
  static std::vector<ArenaChunk*> free_list() {
    std::vector<ArenaChunk*> list;
    for (ArenaChunk* c = arena_free_chunks(); c; c = c->next) list.push_back(c);
    return list;
  }

 private:
  std::vector<Arena*> parked_;
};

TEST_F(ArenaTest, NewArenaTakesOneStandardChunkFromTheSystem) {
  uint32_t before = total();
  Arena* a = arena_new();
  // A chunk costs 44 bytes more than the room it offers; the same 44 (0x2C) appears in the sizes
  // expected by the tests below.
  EXPECT_EQ(total() - before, ARENA_CHUNK_SIZE + 44);
  EXPECT_EQ(arena_chunk_capacity(a), ARENA_CHUNK_SIZE);
  EXPECT_EQ(a->magic, ARENA_MAGIC);
  // The arena is its own first chunk, which is why later tests compare cur_chunk with the arena
  // pointer itself.
  EXPECT_EQ(a->cur_chunk, a);
  EXPECT_EQ(a->in_use, 0u);
  EXPECT_EQ(a->mark_top, nullptr);
  arena_delete(a);
}

TEST_F(ArenaTest, RequestsAreCountedInMultiplesOfFour) {
  Arena* a = arena_new();
  uint32_t cur = current();
  // A request for zero bytes yields the current position without moving it, so a second one
  // returns the same pointer and nothing is counted.
  void* p = arena_alloc(a, 0);
  EXPECT_EQ(p, a->avail);
  EXPECT_EQ(arena_alloc(a, 0), p);
  EXPECT_EQ(a->in_use, 0u);
  arena_alloc(a, 5);
  // 5 is rounded up to 8; the 12 below is already a multiple of four, giving 20.
  EXPECT_EQ(a->in_use, 8u);
  arena_alloc(a, 12);
  EXPECT_EQ(a->in_use, 20u);
  EXPECT_EQ(a->max_in_use, 20u);
  EXPECT_EQ(current() - cur, 20u);
  arena_delete(a);
  // Deleting the arena takes its whole 20 bytes off the process-wide count again.
  EXPECT_EQ(current(), cur);
}

TEST_F(ArenaTest, BlocksAreAlignedForPointers) {
  Arena* a = arena_new();
  for (uint32_t size : {1u, 4u, 12u, 3u, 0u, 20u}) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(arena_alloc(a, size)) % 8, 0u) << size;
  }
  arena_delete(a);
}

TEST_F(ArenaTest, ExactChunkSizeRequestGetsAStandardChunk) {
  Arena* a = arena_new();
  // These four bytes keep the next request from fitting into the first chunk, which holds exactly
  // 0x3000.
  arena_alloc(a, 4);
  uint32_t before = total();
  arena_alloc(a, 0x3000);
  // 0x3000 of room plus the 44 bytes of overhead. A request of exactly the standard size gets no
  // extra room, unlike the larger one in the next test.
  EXPECT_EQ(total() - before, 0x302Cu);
  EXPECT_NE(a->cur_chunk, a);
  EXPECT_EQ(arena_chunk_capacity(a->cur_chunk), 0x3000u);
  EXPECT_EQ(a->next, a->cur_chunk);
  arena_delete(a);
}

TEST_F(ArenaTest, LargeRequestGetsAStandardChunkOfRoomBeyondIt) {
  Arena* a = arena_new();
  // Leaves only 0x1000 bytes in the first chunk, so the large request has to open another.
  arena_alloc(a, 0x2000);
  uint32_t before = total();
  arena_alloc(a, 0x3004);
  // 0x3004 requested, plus 0x3000 of extra room, plus 0x2C of overhead.
  EXPECT_EQ(total() - before, 0x6030u);
  EXPECT_EQ(arena_chunk_capacity(a->cur_chunk), 0x6004u);
  // The room left behind the large block serves later small requests.
  ArenaChunk* big = a->cur_chunk;
  // Fits exactly: 0x6004 less the 0x3004 already handed out leaves 0x3000. The chunk is then full,
  // so even 0x40 bytes need a new one.
  arena_alloc(a, 0x3000);
  EXPECT_EQ(a->cur_chunk, big);
  EXPECT_EQ(total() - before, 0x6030u);
  arena_alloc(a, 0x40);
  EXPECT_NE(a->cur_chunk, big);
  arena_delete(a);
}

TEST_F(ArenaTest, DeletedArenaIsReusedFirstAndSmallFreeChunksAreSkipped) {
  Arena* a = arena_new();
  arena_alloc(a, 0x3004);  // chain: a (0x3000), big (0x6004)
  ArenaChunk* big = a->cur_chunk;
  arena_delete(a);
  // Deletion clears the magic number but keeps the memory on the free list, so the header can
  // still be read here.
  EXPECT_EQ(a->magic, 0u);
  // The chunks go onto the list in chain order, first chunk at the head.
  EXPECT_EQ(free_list(), (std::vector<ArenaChunk*>{a, big}));

  uint32_t before = total();
  Arena* b = arena_new();
  EXPECT_EQ(b, a);
  EXPECT_EQ(total(), before);
  EXPECT_EQ(free_list(), (std::vector<ArenaChunk*>{big}));
  // Puts the chunk back in front of big, restoring the order a, big that the next part relies on.
  arena_delete(b);

  // A 0x5000 request passes over the 0x3000 chunk at the head, not splitting it.
  Arena* c = arena_new();  // takes a again
  arena_alloc(c, 0x3000);  // fills c's first chunk exactly
  // An exact fit stays in the first chunk; only the following request has to look for another.
  EXPECT_EQ(c->cur_chunk, c);
  arena_alloc(c, 0x5000);
  EXPECT_EQ(c->cur_chunk, big);
  EXPECT_EQ(total(), before);
  arena_delete(c);
}

TEST_F(ArenaTest, MarkThenReleaseRestoresThePointerButCountsTheRecord) {
  Arena* a = arena_new();
  arena_alloc(a, 100);
  char* avail = a->avail;
  uint32_t in_use = a->in_use, cur = current();
  arena_mark(a);
  EXPECT_EQ(a->mark_chunk, a);
  arena_release(a);
  EXPECT_EQ(a->avail, avail);
  EXPECT_EQ(a->cur_chunk, a);
  EXPECT_EQ(a->mark_top, nullptr);
  // The 12 bytes counted for the mark record stay counted after the release, although the pointer
  // moves back over the record.
  EXPECT_EQ(a->in_use, in_use + 12);
  EXPECT_EQ(a->max_in_use, in_use + 12);
  EXPECT_EQ(current(), cur + 12);
  arena_delete(a);
}

TEST_F(ArenaTest, ReleaseReturnsSpilledChunksInOrderToTheFrontOfTheFreeList) {
  Arena* a = arena_new();
  Arena* spare = arena_new();
  arena_delete(spare);  // on the free list before the release; too small below
  arena_alloc(a, 0x2000);
  arena_mark(a);
  // Read after the mark, so the record's 12 bytes are already included; the release goes back to
  // exactly this figure.
  uint32_t marked = a->in_use;
  // Too big for the rest of the first chunk and for the 0x3000 spare, so it gets a chunk of
  // 0x6800. That leaves 0x3000 behind it, too little for the second 0x3800, which spills once
  // more.
  arena_alloc(a, 0x3800);
  ArenaChunk* first = a->cur_chunk;
  arena_alloc(a, 0x3800);
  ArenaChunk* second = a->cur_chunk;
  ASSERT_NE(first, a);
  ASSERT_NE(second, first);
  arena_release(a);
  EXPECT_EQ(a->cur_chunk, a);
  EXPECT_EQ(a->limit, a->end);
  EXPECT_EQ(a->in_use, marked);
  // The released chunks keep their chain order and go ahead of the spare that was already on the
  // list.
  EXPECT_EQ(free_list(), (std::vector<ArenaChunk*>{first, second, spare}));
  arena_delete(a);
}

TEST_F(ArenaTest, MarksNest) {
  Arena* a = arena_new();
  arena_mark(a);
  void* outer = arena_alloc(a, 40);
  uint32_t outer_use = a->in_use;
  arena_mark(a);
  arena_alloc(a, 0x4000);
  arena_release(a);
  // The inner release drops the 0x4000 block but not the count of its own record: 12 + 40 before
  // the inner mark, 64 after the release.
  EXPECT_EQ(a->in_use, outer_use + 12);
  EXPECT_EQ(a->cur_chunk, a);
  ASSERT_NE(a->mark_top, nullptr);
  arena_release(a);
  EXPECT_EQ(a->mark_top, nullptr);
  // A record takes 24 bytes of the chunk although only 12 are counted, so the pointer returns to
  // 24 below the first block after the mark.
  EXPECT_EQ(a->avail, static_cast<char*>(outer) - 24);  // the outer mark record
  EXPECT_EQ(a->in_use, 12u);
  arena_delete(a);
}

TEST_F(ArenaTest, CallocZeroesTheRequestedBytes) {
  Arena* a = arena_new();
  // Fills the block with a nonzero pattern, so that zeroes found later must come from arena_calloc
  // and not from fresh memory.
  unsigned char* dirty = static_cast<unsigned char*>(arena_alloc(a, 64));
  for (int i = 0; i < 64; ++i) dirty[i] = 0xAB;
  arena_mark(a);
  arena_release(a);
  arena_delete(a);
  Arena* b = arena_new();  // the same chunk, dirty bytes included
  unsigned char* p = static_cast<unsigned char*>(arena_calloc(b, 61));
  for (int i = 0; i < 61; ++i) EXPECT_EQ(p[i], 0) << i;
  arena_delete(b);
}

TEST_F(ArenaTest, ReallocGrowsTheNewestBlockInPlace) {
  Arena* a = arena_new();
  char* p = static_cast<char*>(arena_alloc(a, 8));
  std::memcpy(p, "abcdefg", 8);
  uint32_t in_use = a->in_use;
  // The arguments are the new size, the block and its old size.
  EXPECT_EQ(arena_realloc(a, 4, p, 8), p);  // shrinking keeps the block
  EXPECT_EQ(arena_realloc(a, 64, p, 8), p);
  EXPECT_EQ(a->avail, p + 64);
  EXPECT_EQ(a->in_use, in_use);  // this path leaves the statistics alone

  // Another block now follows p, so p can no longer grow where it stands.
  arena_alloc(a, 4);
  char* q = static_cast<char*>(arena_realloc(a, 128, p, 64));
  EXPECT_NE(q, p);
  EXPECT_STREQ(q, "abcdefg");
  // The moved block is counted as a new request of 128, and the old one is not taken off.
  EXPECT_EQ(a->in_use, in_use + 4 + 128);
  arena_delete(a);
}

TEST_F(ArenaTest, DamagedArenaExitsWithMinusOne) {
  Arena* a = arena_new();
  // A live arena passes the check; the same pointer fails after deletion because its magic number
  // is gone.
  arena_check(a);
  arena_delete(a);
  ::testing::internal::CaptureStderr();
  try {
    arena_check(a);
    ADD_FAILURE() << "arena_check returned";
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.status(), -1);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Arena: Bad Arena passed as argument.\n");
}

TEST_F(ArenaTest, RequestsBeyondThirtyTwoBitsAreExhaustedMemory) {
  struct Case {
    uint32_t size;
    const char* message;
  };
  // The messages show sums beyond 32 bits: size rounded up to four, plus 0x3000 of room, plus 44.
  // 0xFFFFFFFF rounds to 4294967296, giving 4294979628; 0xFFFFD000 plus 0x3000 is 4294967296,
  // giving 4294967340. Wrapped to 32 bits, the second would look like a request for 44 bytes.
  const Case cases[] = {
      {0xFFFFFFFFu, "Arena: Malloc could not allocate 4294979628 bytes of memory.\n"},
      {0xFFFFD000u, "Arena: Malloc could not allocate 4294967340 bytes of memory.\n"},
  };
  Arena* a = arena_new();
  uint32_t before = total();
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    try {
      arena_alloc(a, c.size);
      ADD_FAILURE() << "arena_alloc returned for " << c.size;
    } catch (const ExitRequest& e) {
      EXPECT_EQ(e.status(), -1);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
  }
  // A failed request leaves the totals and the current chunk as they were.
  EXPECT_EQ(total(), before);
  EXPECT_EQ(a->cur_chunk, a);
  arena_delete(a);
}

TEST_F(ArenaTest, PrintersPrintOnlyWhenEnabled) {
  Arena* a = arena_new();
  arena_alloc(a, 10);
  EXPECT_EQ(capture_file([](FILE* f) { arena_print_stats(f); }), "");
  EXPECT_EQ(capture_file([a](FILE* f) { arena_print_usage(a, f); }), "");
  arena_set_stats_enabled(true);
  EXPECT_EQ(capture_file([a](FILE* f) { arena_print_usage(a, f); }),
            "current:\t        12 bytes, max:\t        12 bytes\n");
  const ArenaTotals& t = arena_totals();
  // Taken as doubles so that the percentage below is worked out in floating point.
  double total = t.total_bytes, max = t.max_bytes;
  EXPECT_EQ(capture_file([](FILE* f) { arena_print_stats(f); }),
            strprintf("\nMaximum space allocated: %d bytes\n"
                      "Total space consumed in chunks: %d bytes\n"
                      "%1.2f%% utilization\n\n",
                      static_cast<int>(t.max_bytes), static_cast<int>(t.total_bytes),
                      100 - (total - max) * 100 / total));
  arena_delete(a);
}

void failing_check() {
  UTIL_CHECK(1 + 1 == 3);
}
// Must stay directly below failing_check: it reaches the line of the check by counting two lines
// back.
constexpr int FAILING_CHECK_LINE = __LINE__ - 2;

TEST(UtilCheckDeathTest, ReportsConditionFileAndLineAndAborts) {
  // This style runs the test binary afresh for the child process instead of continuing from a
  // plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(failing_check(),
               strprintf("^Assertion failed: 1 \\+ 1 == 3, file util_arena_test\\.cpp, line %d\n$",
                         FAILING_CHECK_LINE));
}

}  // namespace
}  // namespace skarn
