// Hash table: slot counts, growth and rebuild, probing with and without a step
// hash, deletion, iteration order, string keys and the printers.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "util/strutil.h"
#include "util/xhashtable.h"
#include "util_capture.h"

namespace skarn {
namespace {

using testing_support::capture_file;

// Keys are small integers carried in the pointer, so that slots are easy to
// predict: the primary hash is the number itself.
void* K(uintptr_t n) {
  return reinterpret_cast<void*>(n);
}
uintptr_t N(const void* p) {
  return reinterpret_cast<uintptr_t>(p);
}
uint32_t ident_hash(const void* key) {
  return static_cast<uint32_t>(N(key));
}
uint32_t const_hash(const void*) {
  return 3;
}
uint32_t step_hash(const void* key) {
  return static_cast<uint32_t>(N(key)) >> 8;
}
int compare_numbers(const void* stored, const void* searched) {
  return stored != searched;
}

std::vector<uintptr_t> freed;
void record_free(XHashEntry* e) {
  freed.push_back(N(e->key));
}

// (slot, key) of every valid entry, by walking the table as clients do.
std::vector<std::pair<uint32_t, uintptr_t>> walk(XHashTable* t) {
  std::vector<std::pair<uint32_t, uintptr_t>> seen;
  XHashIter it;
  XHashEntry e;
  xhashtable_first(t, &it, &e);
  while (xhashtable_more(&it)) {
    seen.emplace_back(it.index, N(e.key));
    xhashtable_next(&it, &e);
  }
  return seen;
}

TEST(XHashTable, SlotCountIsAPowerOfTwoOfAtLeastSixteen) {
  const std::pair<uint32_t, uint32_t> cases[] = {{1, 16},  {5, 16},  {16, 16},    {17, 32},
                                                 {32, 32}, {33, 64}, {1000, 1024}};
  for (auto [n, slots] : cases) EXPECT_EQ(xhashtable_size_for(n), slots) << n;
  XHashTable* t = xhashtable_create(17, nullptr, ident_hash, nullptr, compare_numbers, nullptr);
  EXPECT_EQ(t->alloc, 32u);
  EXPECT_TRUE(t->ownArena);
  xhashtable_destroy(t);
}

TEST(XHashTable, GrowsBeforeTheProbeWhenLoadWouldPassNineTenths) {
  XHashTable* t = xhashtable_create(16, nullptr, ident_hash, step_hash, compare_numbers, nullptr);
  for (uintptr_t k = 1; k <= 15; ++k) xhashtable_insert(t, K(k), K(k * 10));
  EXPECT_EQ(t->alloc, 16u);  // the 15th insertion saw 14/16
  xhashtable_insert(t, K(16), K(160));
  EXPECT_EQ(t->alloc, 32u);  // the 16th saw 15/16
  EXPECT_EQ(t->count, 16u);
  EXPECT_EQ(t->leaked, 144u);
  for (uintptr_t k = 1; k <= 16; ++k) {
    XHashEntry* e = xhashtable_lookup(t, K(k));
    ASSERT_NE(e, nullptr) << k;
    EXPECT_EQ(N(e->value), k * 10);
  }
  EXPECT_EQ(capture_file([t](FILE* f) { xhashtable_statsfile(t, f); }),
            " 16 entries (16 valid) of 32 slots (50.0% full)\n"
            " 32 probes in 32 accesses (avg 1.0 p/a)\n"
            " 288 bytes total, 144 bytes leaked\n");
  xhashtable_destroy(t);
}

TEST(XHashTable, InsertingAPresentKeyReplacesOnlyTheValue) {
  XHashTable* t = xhashtable_create_str(4, nullptr);
  char first[] = "key", second[] = "key";
  EXPECT_EQ(xhashtable_insert(t, first, K(1)), nullptr);
  EXPECT_EQ(xhashtable_insert(t, second, K(2)), K(1));
  EXPECT_EQ(xhashtable_count(t), 1u);
  XHashEntry* e = xhashtable_lookup(t, "key");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->key, first);
  EXPECT_EQ(e->value, K(2));
  xhashtable_destroy(t);
}

TEST(XHashTable, DeletionKeepsLaterKeysOnTheProbePathFindable) {
  freed.clear();
  XHashTable* t = xhashtable_create(16, nullptr, const_hash, nullptr, compare_numbers, record_free);
  for (uintptr_t k = 1; k <= 3; ++k) xhashtable_insert(t, K(k), K(k));
  // All collide at slot 3 and probe linearly.
  EXPECT_EQ(walk(t), (std::vector<std::pair<uint32_t, uintptr_t>>{{3, 1}, {4, 2}, {5, 3}}));
  EXPECT_EQ(xhashtable_delete(t, K(9)), nullptr);
  EXPECT_EQ(t->ndeleted, 0u);
  EXPECT_EQ(xhashtable_delete(t, K(2)), K(2));
  EXPECT_EQ(freed, std::vector<uintptr_t>{2});
  EXPECT_EQ(t->count, 2u);
  EXPECT_EQ(t->ndeleted, 1u);
  EXPECT_EQ(xhashtable_lookup(t, K(2)), nullptr);
  ASSERT_NE(xhashtable_lookup(t, K(3)), nullptr);
  // A new key reuses the first deleted slot on its path.
  xhashtable_insert(t, K(7), K(7));
  EXPECT_EQ(t->ndeleted, 0u);
  EXPECT_EQ(walk(t), (std::vector<std::pair<uint32_t, uintptr_t>>{{3, 1}, {4, 7}, {5, 3}}));
  xhashtable_destroy(t);
  EXPECT_EQ(freed, (std::vector<uintptr_t>{2, 1, 7, 3}));
}

TEST(XHashTable, StepHashIsMadeOdd) {
  XHashTable* t = xhashtable_create(16, nullptr, const_hash, step_hash, compare_numbers, nullptr);
  // step_hash of 0x401 is 4 -> step 5; of 0x601 is 6 -> step 7.
  xhashtable_insert(t, K(0x401), nullptr);
  xhashtable_insert(t, K(0x402), nullptr);
  xhashtable_insert(t, K(0x601), nullptr);
  EXPECT_EQ(walk(t),
            (std::vector<std::pair<uint32_t, uintptr_t>>{{3, 0x401}, {8, 0x402}, {10, 0x601}}));
  xhashtable_destroy(t);
}

TEST(XHashTable, AllDeletedTableIsClearedInPlace) {
  XHashTable* t = xhashtable_create(16, nullptr, ident_hash, nullptr, compare_numbers, nullptr);
  XHashEntry* entries = t->entries;
  for (uintptr_t k = 1; k <= 15; ++k) xhashtable_insert(t, K(k), nullptr);
  for (uintptr_t k = 1; k <= 15; ++k) xhashtable_delete(t, K(k));
  XHashStats stats = t->stats;
  xhashtable_insert(t, K(40), nullptr);
  EXPECT_EQ(t->alloc, 16u);
  EXPECT_EQ(t->entries, entries);
  EXPECT_EQ(t->ndeleted, 0u);
  EXPECT_EQ(t->leaked, 0u);
  EXPECT_EQ(t->count, 1u);
  EXPECT_EQ(t->stats.accesses, stats.accesses + 1);
  EXPECT_EQ(walk(t), (std::vector<std::pair<uint32_t, uintptr_t>>{{8, 40}}));
  xhashtable_destroy(t);
}

TEST(XHashTable, WalkDeliversEveryEntryInSlotOrder) {
  XHashTable* t = xhashtable_create(16, nullptr, ident_hash, nullptr, compare_numbers, nullptr);
  XHashIter it;
  XHashEntry e = {K(1), K(1)};
  EXPECT_EQ(xhashtable_first(t, &it, &e), 0);
  EXPECT_EQ(e.key, nullptr);
  EXPECT_EQ(e.value, nullptr);
  EXPECT_FALSE(xhashtable_more(&it));
  for (uintptr_t k : {35u, 2u, 18u, 7u, 100u}) xhashtable_insert(t, K(k), nullptr);
  // 35 -> 3, 2 -> 2, 18 -> 2 taken -> 3 taken -> 4, 7 -> 7, 100 -> 4 taken -> 5.
  EXPECT_EQ(walk(t), (std::vector<std::pair<uint32_t, uintptr_t>>{
                         {2, 2}, {3, 35}, {4, 18}, {5, 100}, {7, 7}}));
  xhashtable_destroy(t);
}

TEST(XHashTable, DeleteAllMarksEveryEntry) {
  freed.clear();
  XHashTable* t = xhashtable_create(16, nullptr, ident_hash, nullptr, compare_numbers, record_free);
  for (uintptr_t k : {9u, 4u, 6u}) xhashtable_insert(t, K(k), nullptr);
  xhashtable_delete_all(t);
  EXPECT_EQ(freed, (std::vector<uintptr_t>{4, 6, 9}));
  EXPECT_EQ(t->count, 0u);
  EXPECT_EQ(t->ndeleted, 3u);
  EXPECT_EQ(xhashtable_lookup(t, K(4)), nullptr);
  freed.clear();
  xhashtable_destroy(t);
  EXPECT_TRUE(freed.empty());
}

TEST(XHashTable, StringTableCopiesKeysAndDumpsThem) {
  Arena* arena = arena_new();
  XHashTable* t = xhashtable_create_str(8, arena);
  EXPECT_FALSE(t->ownArena);
  char name[] = "ab";
  xhashtable_insert_str(t, name, K(255));
  name[0] = 'x';
  XHashEntry entry = {const_cast<char*>("cd"), K(7)};
  xhashtable_insert_entry(t, &entry);
  ASSERT_NE(xhashtable_lookup(t, "ab"), nullptr);
  EXPECT_NE(xhashtable_lookup(t, "ab")->key, name);
  EXPECT_EQ(xhashtable_lookup(t, "xb"), nullptr);
  // "ab" hashes to 0x8840, "cd" to 0x9080: both to slot 0 of 16; "cd" then
  // steps by strhash2 0x94 mod 16 | 1 = 5.
  EXPECT_EQ(capture_file([t](FILE* f) { xhashtable_dumpfile(t, f); }),
            "0: 'ab' -> 0xff(255)\n"
            "5: 'cd' -> 0x7(7)\n");
  xhashtable_destroy(t);
  arena_delete(arena);
}

TEST(XHashTable, StringHashes) {
  const struct {
    const char* key;
    uint32_t h1, h2;
  } cases[] = {{"", 0, 0},
               {"ab", 0x8840, 0x72},
               {"cd", 0x9080, 0x94},
               {"\x7f", 0x7E0, 0x7F},
               // seven rotations by 5 carry the first byte round to bit 3
               {"a@@@@@@", 0x108, 0x40}};
  for (const auto& c : cases) {
    EXPECT_EQ(xhashtable_strhash1(c.key), c.h1) << c.key;
    EXPECT_EQ(xhashtable_strhash2(c.key), c.h2) << c.key;
  }
}

TEST(XHashTable, PrintersOfNumbersAndEmptyStatistics) {
  XHashTable* t = xhashtable_create(4, nullptr, ident_hash, nullptr, compare_numbers, nullptr);
  xhashtable_insert(t, K(17), K(300));
  EXPECT_EQ(capture_file([t](FILE* f) { xhashtable_dumpfile(t, f); }),
            "1: '0x11(17)' -> 0x12c(300)\n");
  EXPECT_EQ(capture_file([](FILE* f) { xhashtable_dumpfile(nullptr, f); }),
            "xhashtable_dumpfile: nil pointer\n");
  EXPECT_EQ(capture_file([t](FILE* f) { xhashtable_statsfile(t, f); }),
            " 1 entries (1 valid) of 16 slots (6.2% full)\n"
            " 1 probes in 1 accesses (avg 1.0 p/a)\n");
  XHashStats* sum = xhashstats_new(t->arena);
  EXPECT_EQ(capture_file([sum](FILE* f) { xhashstats_printfile(sum, f); }),
            " 0 probes in 0 accesses (avg 0.0 p/a)\n");
  xhashstats_add(t, sum);
  xhashstats_add(t, sum);
  EXPECT_EQ(sum->accesses, 2u);
  EXPECT_EQ(sum->probes, 2u);
  xhashstats_clear(sum);
  EXPECT_EQ(sum->accesses, 0u);
  xhashtable_destroy(t);
}

TEST(XHashTableDeathTest, InternalChecksNameTheirCondition) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(xhashtable_create(0, nullptr, ident_hash, nullptr, compare_numbers, nullptr),
               "^Assertion failed: nelements > 0, file xhashtable\\.cpp, line [0-9]+\n$");
  EXPECT_DEATH(xhashtable_create(1, nullptr, ident_hash, nullptr, nullptr, nullptr),
               "Assertion failed: hashFunc1 && compareFunc, file xhashtable\\.cpp");
  XHashTable* t = xhashtable_create(1, nullptr, ident_hash, nullptr, compare_numbers, nullptr);
  EXPECT_DEATH(xhashtable_insert(t, nullptr, nullptr), "Assertion failed: tab && key, file");
  EXPECT_DEATH(xhashtable_first(t, nullptr, nullptr), "Assertion failed: t && i && e, file");
  // A step hash that leaves no empty slot reachable: every slot is filled
  // behind the table's back, so the probe runs out.
  for (uint32_t s = 0; s < t->alloc; ++s) t->entries[s].key = K(1000 + s);
  EXPECT_DEATH(
      xhashtable_lookup(t, K(5)),
      "^internal error xhashtable\\.cpp:[0-9]+\nAssertion failed: 0, file xhashtable\\.cpp");
  xhashtable_destroy(t);
}

}  // namespace
}  // namespace skarn

namespace skarn {
namespace {

uint32_t mixed_step(const void* key) {
  return static_cast<uint32_t>(N(key)) * 2654435761u >> 7;
}

// Random insertions, deletions and lookups against a std::map, through
// growths, with and without a step hash.
TEST(XHashTableProperty, AgreesWithAMapModel) {
  std::mt19937 rng(4711);
  for (XHashFunc step : {static_cast<XHashFunc>(nullptr), mixed_step}) {
    for (int round = 0; round < 20; ++round) {
      uint32_t universe = 8 + rng() % 120;
      XHashTable* t =
          xhashtable_create(1 + rng() % 20, nullptr, ident_hash, step, compare_numbers, nullptr);
      std::map<uintptr_t, uintptr_t> model;
      for (int op = 0; op < 400; ++op) {
        uintptr_t k = 1 + rng() % universe, v = rng() % 1000;
        switch (rng() % 3) {
          case 0: {
            void* old = xhashtable_insert(t, K(k), K(v));
            auto it = model.find(k);
            EXPECT_EQ(N(old), it == model.end() ? 0 : it->second);
            model[k] = v;
            uint32_t empty = 0;
            for (uint32_t s = 0; s < t->alloc; ++s) {
              empty += t->entries[s].key == nullptr && !t->deleted[s];
            }
            EXPECT_GE(empty, 1u);
            break;
          }
          case 1: {
            void* removed = xhashtable_delete(t, K(k));
            auto it = model.find(k);
            EXPECT_EQ(N(removed), it == model.end() ? 0 : it->second);
            if (it != model.end()) model.erase(it);
            break;
          }
          default: {
            XHashEntry* e = xhashtable_lookup(t, K(k));
            auto it = model.find(k);
            ASSERT_EQ(e != nullptr, it != model.end()) << k;
            if (e) {
              EXPECT_EQ(N(e->value), it->second);
            }
          }
        }
        ASSERT_EQ(xhashtable_count(t), model.size());
      }
      uint32_t deleted = 0;
      for (uint32_t s = 0; s < t->alloc; ++s) deleted += t->deleted[s];
      EXPECT_EQ(deleted, t->ndeleted);
      std::vector<std::pair<uint32_t, uintptr_t>> seen = walk(t);
      std::map<uintptr_t, uintptr_t> walked;
      for (size_t i = 0; i < seen.size(); ++i) {
        if (i > 0) {
          EXPECT_LT(seen[i - 1].first, seen[i].first);
        }
        walked[seen[i].second] = N(xhashtable_lookup(t, K(seen[i].second))->value);
      }
      EXPECT_EQ(walked, model);
      xhashtable_destroy(t);
    }
  }
}

}  // namespace
}  // namespace skarn

namespace skarn {
namespace {

// ---- Word tables -------------------------------------------------------------

// A word carries its key in the low 16 bits and a tag of the key above them.
constexpr uint32_t WORD_KEY = 0xFFFF;
constexpr uint32_t WORD_TAG = 0x7FFF0000;
uint32_t word_of(uint32_t key) {
  return (key * 40503u & 0x7FFF) << 16 | key;
}
uint32_t word_hash(const void*, uint32_t w) {
  return w & WORD_KEY;
}
uint32_t word_step(const void*, uint32_t w) {
  return mixed_step(K(w & WORD_KEY));
}
int word_compares = 0;
int word_compare(const void* context, uint32_t stored, uint32_t searched) {
  EXPECT_EQ(context, &word_compares);
  // The table settles words of different tags itself.
  EXPECT_EQ(stored & WORD_TAG, searched & WORD_TAG);
  word_compares += 1;
  return (stored & WORD_KEY) != (searched & WORD_KEY);
}

// A key known to be absent goes where a full insertion would put it, counted
// alike: two tables driven by the same random operations, one inserting new
// keys with xhashtable_insert_new, agree slot by slot through growths,
// deletions and an emptied table, for clustering and spreading hashes, with
// and without a step hash.
uint32_t tenth_hash(const void* key) {
  return static_cast<uint32_t>(N(key)) / 10;
}

// Inserts key k into p, and into q by xhashtable_insert_new when q lacks it.
void insert_both(XHashTable* p, XHashTable* q, uint32_t k) {
  const bool present = xhashtable_lookup(p, K(k)) != nullptr;
  EXPECT_EQ(xhashtable_lookup(q, K(k)) != nullptr, present);
  xhashtable_insert(p, K(k), K(k + 1));
  if (present)
    xhashtable_insert(q, K(k), K(k + 1));
  else
    xhashtable_insert_new(q, K(k), K(k + 1));
}

TEST(XHashTable, InsertNewPlacesAndCountsAsInsertDoes) {
  std::mt19937 rng(1221);
  for (XHashFunc hash : {ident_hash, tenth_hash, const_hash}) {
    for (XHashFunc step : {static_cast<XHashFunc>(nullptr), step_hash}) {
      for (int round = 0; round < 6; ++round) {
        uint32_t universe = 8 + rng() % 400;
        uint32_t nelements = 1 + rng() % 40;
        XHashTable* p = xhashtable_create(nelements, nullptr, hash, step, compare_numbers, nullptr);
        XHashTable* q = xhashtable_create(nelements, nullptr, hash, step, compare_numbers, nullptr);
        for (int op = 0; op < 600; ++op) {
          uint32_t k = 1 + rng() % universe;
          int what = static_cast<int>(rng() % 5);
          if (what == 4 && rng() % 40 == 0) {
            xhashtable_delete_all(p);
            xhashtable_delete_all(q);
          } else if (what < 2) {
            insert_both(p, q, k);
          } else if (what < 4) {
            EXPECT_EQ(xhashtable_delete(p, K(k)), xhashtable_delete(q, K(k)));
          }
          ASSERT_EQ(q->alloc, p->alloc);
          ASSERT_EQ(q->count, p->count);
          ASSERT_EQ(q->ndeleted, p->ndeleted);
          ASSERT_EQ(q->stats.probes, p->stats.probes);
          ASSERT_EQ(q->stats.accesses, p->stats.accesses);
        }
        EXPECT_EQ(walk(q), walk(p));
        for (uint32_t s = 0; s < p->alloc; ++s) {
          ASSERT_EQ(q->entries[s].key, p->entries[s].key) << "slot " << s;
          ASSERT_EQ(q->deleted[s], p->deleted[s]) << "slot " << s;
        }
        xhashtable_destroy(p);
        xhashtable_destroy(q);
      }
    }
  }
}

// Tables past 4 096 slots search their bitmaps through a summary of full
// words: clusters of thousands of keys, some wrapping past the last slot,
// with deletions opening gaps in full words, must still place every new key
// where a full insertion does.
uint32_t cluster_hash(const void* key) {
  return static_cast<uint32_t>(N(key)) / 700 * 1543 + 0xFFFFF000u;
}

TEST(XHashTable, InsertNewPlacesAsInsertDoesInLargeClusters) {
  std::mt19937 rng(4096);
  XHashTable* p = xhashtable_create(6000, nullptr, cluster_hash, nullptr, compare_numbers, nullptr);
  XHashTable* q = xhashtable_create(6000, nullptr, cluster_hash, nullptr, compare_numbers, nullptr);
  for (int op = 0; op < 30000; ++op) {
    const uint32_t k = 1 + rng() % 14000;
    if (rng() % 4 != 0) {
      insert_both(p, q, k);
    } else {
      EXPECT_EQ(xhashtable_delete(p, K(k)), xhashtable_delete(q, K(k)));
    }
    ASSERT_EQ(q->alloc, p->alloc);
    ASSERT_EQ(q->stats.probes, p->stats.probes) << "operation " << op;
  }
  EXPECT_GE(p->alloc, 16384u);
  EXPECT_EQ(walk(q), walk(p));
  xhashtable_destroy(p);
  xhashtable_destroy(q);
}

// Growth of a linear table against a model that re-places every key in slot
// order at the first free slot from its home: where no key can move (homes
// below 256 that do not change with the size, no deleted slot, no run
// wrapping past the end) the table keeps the keys where they are, and
// wherever one could move it must probe as the model does.
uint32_t length_hash(const void* key) {
  return static_cast<uint32_t>(N(key)) % 252 + 4;
}
// Even homes only: runs grow over the gaps between them.
uint32_t gapped_hash(const void* key) {
  return static_cast<uint32_t>(N(key)) * 7 % 126 * 2 + 4;
}
uint32_t spread_hash(const void* key) {
  return static_cast<uint32_t>(N(key)) * 2654435761u;
}
uint32_t last_slots_hash(const void* key) {
  return 0xFFFFFFF0u + static_cast<uint32_t>(N(key)) % 8;
}
// Homes at the end of the first table, the same in every larger one: its
// runs wrap to the front, and those keys must move up when it grows.
uint32_t wrapping_hash(const void* key) {
  return static_cast<uint32_t>(N(key)) % 4 + 12;
}

struct LinearModel {
  std::vector<uintptr_t> slots;  // 0 empty
  std::vector<bool> deleted;
  uint32_t count = 0, ndeleted = 0;
  XHashFunc hash;
  uint32_t place(uintptr_t k, bool take_deleted) const {
    const auto mask = static_cast<uint32_t>(slots.size() - 1);
    uint32_t s = hash(K(k)) & mask;
    while (slots[s] != 0 && !(take_deleted && deleted[s])) s = (s + 1) & mask;
    return s;
  }
  void insert_new(uintptr_t k) {
    if (10 * uint64_t{count + ndeleted} > 9 * slots.size()) {
      LinearModel grown{std::vector<uintptr_t>(2 * slots.size()),
                        std::vector<bool>(2 * slots.size()), 0, 0, hash};
      for (size_t s = 0; s < slots.size(); ++s)
        if (slots[s] != 0 && !deleted[s]) grown.slots[grown.place(slots[s], false)] = slots[s];
      grown.count = count;
      *this = grown;
    }
    const uint32_t s = place(k, true);
    if (slots[s] != 0) ndeleted -= 1;
    slots[s] = k;
    deleted[s] = false;
    count += 1;
  }
  void remove(uintptr_t k) {
    for (size_t s = 0; s < slots.size(); ++s)
      if (slots[s] == k && !deleted[s]) {
        deleted[s] = true;
        ndeleted += 1;
        count -= 1;
      }
  }
};

TEST(XHashTable, GrowthPlacesKeysAsReinsertionInSlotOrderDoes) {
  std::mt19937 rng(256);
  for (XHashFunc hash : {length_hash, spread_hash, last_slots_hash, wrapping_hash}) {
    for (bool deletions : {false, true}) {
      SCOPED_TRACE(strprintf("%s deletions", deletions ? "with" : "without"));
      XHashTable* t = xhashtable_create(16, nullptr, hash, nullptr, compare_numbers, nullptr);
      LinearModel model{std::vector<uintptr_t>(16), std::vector<bool>(16), 0, 0, hash};
      std::vector<uintptr_t> keys;
      for (uintptr_t k = 1; k <= 5000; ++k) {
        xhashtable_insert_new(t, K(k), K(k));
        model.insert_new(k);
        keys.push_back(k);
        if (deletions && rng() % 8 == 0) {
          const uintptr_t gone = keys[rng() % keys.size()];
          xhashtable_delete(t, K(gone));
          model.remove(gone);
          std::erase(keys, gone);
        }
        ASSERT_EQ(t->alloc, model.slots.size());
      }
      EXPECT_GE(t->alloc, 4096u);
      for (uint32_t s = 0; s < t->alloc; ++s) {
        const bool valid = model.slots[s] != 0 && !model.deleted[s];
        ASSERT_EQ(t->entries[s].key != nullptr && !t->deleted[s], valid) << "slot " << s;
        if (valid) {
          ASSERT_EQ(N(t->entries[s].key), model.slots[s]) << "slot " << s;
        }
      }
      xhashtable_destroy(t);
    }
  }
}

// Keys inserted all at once end exactly as inserted one by one: the same
// slots, counts, probe statistics and growth accounting, whether the table
// can be sized once (homes below the first size) or not (runs that wrap,
// homes that change with the size, a table not empty, a step hash).
TEST(XHashTable, InsertingAllAtOnceEndsAsInsertingOneByOne) {
  struct Case {
    XHashFunc hash, step;
    uint32_t nelements, keys, already;
  };
  const Case cases[] = {
      {length_hash, nullptr, 16, 5000, 0},    {length_hash, nullptr, 2048, 20000, 0},
      {length_hash, nullptr, 16, 200, 0},     {wrapping_hash, nullptr, 16, 3000, 0},
      {spread_hash, nullptr, 16, 3000, 0},    {last_slots_hash, nullptr, 16, 3000, 0},
      {length_hash, nullptr, 16, 3000, 10},   {length_hash, step_hash, 16, 3000, 0},
      {length_hash, nullptr, 16, 0, 0},       {length_hash, nullptr, 4096, 3000, 0},
      {length_hash, nullptr, 256, 6000, 0},   {length_hash, nullptr, 1024, 3000, 0},
      {wrapping_hash, nullptr, 256, 3000, 0}, {spread_hash, nullptr, 2048, 6000, 0},
      {spread_hash, nullptr, 2048, 1900, 0},  {gapped_hash, nullptr, 16, 3000, 0},
      {gapped_hash, nullptr, 256, 3000, 0},   {gapped_hash, nullptr, 512, 300, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(strprintf("%u keys from %u slots", c.keys, c.nelements));
    XHashTable* one =
        xhashtable_create(c.nelements, nullptr, c.hash, c.step, compare_numbers, nullptr);
    XHashTable* all =
        xhashtable_create(c.nelements, nullptr, c.hash, c.step, compare_numbers, nullptr);
    std::vector<XHashEntry> entries;
    for (uintptr_t k = 1; k <= c.already + c.keys; ++k) entries.push_back({K(k), K(k + 7)});
    for (uint32_t k = 0; k < c.already; ++k) {
      xhashtable_insert_new(one, entries[k].key, entries[k].value);
      xhashtable_insert_new(all, entries[k].key, entries[k].value);
    }
    for (uint32_t k = c.already; k < entries.size(); ++k)
      xhashtable_insert_new(one, entries[k].key, entries[k].value);
    xhashtable_insert_new_all(all, entries.data() + c.already, c.keys);
    ASSERT_EQ(all->alloc, one->alloc);
    EXPECT_EQ(all->count, one->count);
    EXPECT_EQ(all->stats.accesses, one->stats.accesses);
    EXPECT_EQ(all->stats.probes, one->stats.probes);
    EXPECT_EQ(all->leaked, one->leaked);
    for (uint32_t s = 0; s < one->alloc; ++s) {
      ASSERT_EQ(all->entries[s].key, one->entries[s].key) << "slot " << s;
      ASSERT_EQ(all->entries[s].value, one->entries[s].value) << "slot " << s;
    }
    // The bitmaps agree too: further insertions land alike.
    for (uintptr_t k = 100000; k < 100300; ++k) {
      xhashtable_insert_new(one, K(k), K(k));
      xhashtable_insert_new(all, K(k), K(k));
    }
    EXPECT_EQ(walk(all), walk(one));
    xhashtable_destroy(one);
    xhashtable_destroy(all);
  }
}

// A table emptied by deletions is cleared in place at its next insertion:
// its slot bitmaps too, or a new key would skip the cleared slots and count
// probes over them.
TEST(XHashTable, InsertNewIntoAClearedTable) {
  XHashTable* t = xhashtable_create(16, nullptr, ident_hash, nullptr, compare_numbers, nullptr);
  for (uintptr_t k = 1; k <= 15; ++k) xhashtable_insert(t, K(k), K(k));
  for (uintptr_t k = 1; k <= 15; ++k) xhashtable_delete(t, K(k));
  XHashStats before = t->stats;
  xhashtable_insert_new(t, K(3), K(30));
  EXPECT_EQ(t->alloc, 16u);
  EXPECT_EQ(t->ndeleted, 0u);
  EXPECT_EQ(t->stats.probes - before.probes, 1u);
  EXPECT_EQ(walk(t), (std::vector<std::pair<uint32_t, uintptr_t>>{{3, 3}}));
  xhashtable_insert_new(t, K(19), K(190));  // slot 3 is taken: the next one
  EXPECT_EQ(t->stats.probes - before.probes, 3u);
  EXPECT_EQ(walk(t), (std::vector<std::pair<uint32_t, uintptr_t>>{{3, 3}, {4, 19}}));
  xhashtable_destroy(t);
}

// A word table and a pointer table with the same hashes, driven by the same
// random insertions and deletions through growths, hold every key in the same
// slot and count the same probes.
TEST(XHashTableWords, PlaceEveryKeyAsThePointerFormDoes) {
  std::mt19937 rng(808);
  for (bool stepped : {false, true}) {
    for (int round = 0; round < 10; ++round) {
      uint32_t universe = 8 + rng() % 300;
      uint32_t nelements = 1 + rng() % 40;
      XHashTable* p = xhashtable_create(nelements, nullptr, ident_hash,
                                        stepped ? mixed_step : nullptr, compare_numbers, nullptr);
      XHashTable* w =
          xhashtable_create_words(nelements, nullptr, word_hash, stepped ? word_step : nullptr,
                                  word_compare, WORD_TAG, &word_compares);
      for (int op = 0; op < 500; ++op) {
        uint32_t k = 1 + rng() % universe;
        switch (rng() % 3) {
          case 0: {
            bool present = xhashtable_insert(p, K(k), K(k)) != nullptr;
            EXPECT_EQ(xhashtable_word_insert(w, word_of(k)), present ? word_of(k) : 0u);
            break;
          }
          case 1:
            EXPECT_EQ(N(xhashtable_delete(p, K(k))) ? word_of(k) : 0u,
                      xhashtable_word_delete(w, word_of(k)));
            break;
          default:
            EXPECT_EQ(xhashtable_lookup(p, K(k)) ? word_of(k) : 0u,
                      xhashtable_word_lookup(w, word_of(k)));
        }
        ASSERT_EQ(w->alloc, p->alloc);
        ASSERT_EQ(w->count, p->count);
        ASSERT_EQ(w->ndeleted, p->ndeleted);
        ASSERT_EQ(w->stats.probes, p->stats.probes);
        ASSERT_EQ(w->stats.accesses, p->stats.accesses);
      }
      std::vector<std::pair<uint32_t, uintptr_t>> expected = walk(p);
      for (auto& [slot, key] : expected) key = word_of(static_cast<uint32_t>(key));
      EXPECT_EQ(walk(w), expected);
      EXPECT_EQ(w->leaked, p->leaked);
      EXPECT_EQ(capture_file([w](FILE* f) { xhashtable_statsfile(w, f); }),
                capture_file([p](FILE* f) { xhashtable_statsfile(p, f); }));
      xhashtable_destroy(p);
      xhashtable_destroy(w);
    }
  }
  EXPECT_GT(word_compares, 0);
}

// A search handed back to an insertion or deletion of its key stands for the
// search that operation would run: driven alike, a table that always searches
// first and hands the outcome on (through growths and deleted slots) matches
// one that runs every operation's own search.
TEST(XHashTableWords, HandedBackSearchesActAsRunningThemAgain) {
  std::mt19937 rng(909);
  auto equal_to = [](uint32_t word) {
    return [word](uint32_t stored) { return (stored & WORD_KEY) == (word & WORD_KEY); };
  };
  struct Hashes {
    uint32_t hash1, hash2;
  };
  auto hashes = [](uint32_t stored) {
    return Hashes{word_hash(nullptr, stored), word_step(nullptr, stored)};
  };
  int grown = 0;
  for (int round = 0; round < 20; ++round) {
    uint32_t universe = 8 + rng() % 200;
    XHashTable* direct = xhashtable_create_words(1 + rng() % 20, nullptr, word_hash, word_step,
                                                 word_compare, WORD_TAG, &word_compares);
    XHashTable* handed = xhashtable_create_words(direct->alloc, nullptr, word_hash, word_step,
                                                 word_compare, WORD_TAG, &word_compares);
    for (int op = 0; op < 400; ++op) {
      uint32_t w = word_of(1 + rng() % universe);
      uint32_t h1 = word_hash(nullptr, w), h2 = word_step(nullptr, w);
      XHashWordProbe searched = xhashtable_word_search(handed, w, h1, h2, equal_to(w));
      xhashtable_word_lookup(direct, w);
      if (rng() % 3 == 0) {
        EXPECT_EQ(xhashtable_word_delete_probed(handed, w, searched),
                  xhashtable_word_delete(direct, w));
      } else {
        EXPECT_EQ(xhashtable_word_insert_probed(handed, w, searched, h1, h2, equal_to(w), hashes),
                  xhashtable_word_insert(direct, w));
      }
      ASSERT_EQ(handed->alloc, direct->alloc);
      ASSERT_EQ(handed->ndeleted, direct->ndeleted);
      ASSERT_EQ(handed->stats.probes, direct->stats.probes);
      ASSERT_EQ(handed->stats.accesses, direct->stats.accesses);
    }
    EXPECT_EQ(walk(handed), walk(direct));
    grown += direct->leaked > 0;
    xhashtable_destroy(direct);
    xhashtable_destroy(handed);
  }
  EXPECT_GT(grown, 0);
}

TEST(XHashTableWords, AllDeletedTableIsClearedInPlace) {
  XHashTable* t = xhashtable_create_words(16, nullptr, word_hash, nullptr, word_compare, WORD_TAG,
                                          &word_compares);
  const uint32_t* words = t->words;
  for (uint32_t k = 1; k <= 15; ++k) xhashtable_word_insert(t, word_of(k));
  xhashtable_delete_all(t);
  EXPECT_EQ(t->ndeleted, 15u);
  xhashtable_word_insert(t, word_of(40));
  EXPECT_EQ(t->alloc, 16u);
  EXPECT_EQ(t->words, words);
  EXPECT_EQ(t->ndeleted, 0u);
  EXPECT_EQ(t->leaked, 0u);
  EXPECT_EQ(walk(t), (std::vector<std::pair<uint32_t, uintptr_t>>{{8, word_of(40)}}));
  xhashtable_destroy(t);
}

TEST(XHashTableWords, DumpShowsEachWordAsKeyAndValue) {
  XHashTable* t = xhashtable_create_words(4, nullptr, word_hash, nullptr, word_compare, WORD_TAG,
                                          &word_compares);
  xhashtable_word_insert(t, 0x10011);
  EXPECT_EQ(capture_file([t](FILE* f) { xhashtable_dumpfile(t, f); }),
            "1: '0x10011(65553)' -> 0x10011(65553)\n");
  // The deleted word stays in its slot, flagged.
  EXPECT_EQ(xhashtable_word_delete(t, 0x10011), 0x10011u);
  EXPECT_EQ(t->words[1], 0x10011u | XHASH_WORD_DELETED);
  EXPECT_EQ(xhashtable_word_lookup(t, 0x10011), 0u);
  xhashtable_destroy(t);
}

// Growth happens at the first insertion that finds (count + ndeleted) / alloc
// above 0.9 in double precision, for every slot count.
TEST(XHashTableWords, GrowthPointOfEverySlotCount) {
  for (uint32_t alloc = 16; alloc <= (1u << 15); alloc *= 2) {
    uint32_t expected = 0;
    while (!(static_cast<double>(expected) / alloc > 0.9)) ++expected;
    XHashTable* t = xhashtable_create_words(alloc, nullptr, word_hash, nullptr, word_compare, 0,
                                            &word_compares);
    uint32_t k = 1;
    while (t->alloc == alloc) xhashtable_word_insert(t, k++);
    // The insertion of key k - 1 grew the table, seeing k - 2 entries.
    EXPECT_EQ(k - 2, expected) << alloc;
    xhashtable_destroy(t);
  }
}

TEST(XHashTableWordsDeathTest, FormsDoNotMix) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  XHashTable* w =
      xhashtable_create_words(1, nullptr, word_hash, nullptr, word_compare, 0, &word_compares);
  XHashTable* p = xhashtable_create(1, nullptr, ident_hash, nullptr, compare_numbers, nullptr);
  EXPECT_DEATH(xhashtable_lookup(w, K(1)), "Assertion failed: !tab->words, file");
  EXPECT_DEATH(xhashtable_word_insert(p, 1), "Assertion failed: tab && tab->words && word_valid");
  EXPECT_DEATH(xhashtable_word_insert(w, XHASH_WORD_DELETED | 1), "word_valid\\(word\\)");
  EXPECT_DEATH(xhashtable_word_lookup(w, 0), "word_valid\\(word\\)");
  xhashtable_destroy(w);
  xhashtable_destroy(p);
}

}  // namespace
}  // namespace skarn
