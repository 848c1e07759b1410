// Generic hash table: open addressing with double hashing over a power-of-two
// number of slots, untyped keys and values, client-supplied hashing and
// comparison, deletion by marking. All storage lives in an Arena. Slot order,
// probing and growth are fixed rules, because clients walk the table in slot
// order and their choices depend on it; keeping keys alive is the client's job.
#pragma once

#include <cstdint>
#include <cstdio>

#include "util/arena.h"
#include "util/check.h"

namespace skarn {

struct XHashEntry {
  void* key;  // null: never used since the slots were last cleared
  void* value;
};

using XHashFunc = uint32_t (*)(const void* key);
using XHashCompareFunc = int (*)(const void* stored_key, const void* searched_key);
using XHashFreeFunc = void (*)(XHashEntry* entry);

// Word tables (xhashtable_create_words) hold one 32-bit key word a slot in
// place of a key and a value pointer: the word names a record of the client,
// which the callbacks reach through the table's context. A word is nonzero and
// below XHASH_WORD_DELETED; the word that is looked up may name a search record
// that is never stored. The bits of the tag mask are a fingerprint of the
// key: words of equal keys agree in them, so words that differ there are
// unequal without a comparison.
using XHashWordFunc = uint32_t (*)(const void* context, uint32_t word);
using XHashWordCompareFunc = int (*)(const void* context, uint32_t stored_word,
                                     uint32_t searched_word);
constexpr uint32_t XHASH_WORD_DELETED = 0x80000000u;  // flag of a deleted word slot

struct XHashStats {
  uint32_t accesses;  // probe sequences run
  uint32_t probes;    // slots examined
};

struct XHashTable {
  Arena* arena;
  uint32_t alloc;  // slots: a power of two, at least 16
  uint32_t count;  // valid entries
  uint32_t ndeleted;
  XHashEntry* entries;
  uint8_t* deleted;  // 1: the slot holds a deleted entry
  // Pointer tables only, a bit a slot: `valid_bits` set for a valid entry,
  // `taken_bits` for a valid or deleted one. They let a linear table find
  // where a new key goes 64 slots at a time (xhashtable_insert_new).
  uint64_t* valid_bits;
  uint64_t* taken_bits;
  XHashFunc hashFunc1;
  XHashFunc hashFunc2;  // step hash; null probes linearly
  XHashCompareFunc compareFunc;
  XHashFreeFunc freeFunc;  // called for each entry that leaves the table
  XHashStats stats;
  uint32_t leaked;  // counted bytes of slot arrays abandoned by growth
  uint8_t strkeys;  // keys are NUL-terminated strings (dump only)
  uint8_t ownArena;
  // Set only in word tables, which have neither `entries` nor `deleted`: a
  // slot is empty while its word is 0 and deleted while it carries
  // XHASH_WORD_DELETED (the word stays beside the flag). Probing, growth,
  // statistics and slot order follow the rules of the pointer form, so a word
  // table and a pointer table with the same hashes place every key alike.
  uint32_t* words;
  XHashWordFunc wordHash1;
  XHashWordFunc wordHash2;  // step hash; null probes linearly
  XHashWordCompareFunc wordCompare;
  uint32_t wordTagMask;
  const void* context;  // handed to the word callbacks
};

struct XHashIter {
  XHashTable* tab;
  uint32_t index;
  uint32_t count;  // entries delivered so far
};

// Slot arrays are counted at 9 bytes a slot (an entry of two 32-bit pointers
// and its flag), as users of the statistics know them; this host's entries
// are 16 bytes.
constexpr uint32_t XHASH_COUNTED_SLOT_SIZE = 9;

uint32_t xhashtable_size_for(uint32_t nelements);

XHashTable* xhashtable_create(uint32_t nelements, Arena* arena, XHashFunc hashFunc1,
                              XHashFunc hashFunc2, XHashCompareFunc compareFunc,
                              XHashFreeFunc freeFunc);
XHashTable* xhashtable_create_str(uint32_t nelements, Arena* arena);
XHashTable* xhashtable_create_words(uint32_t nelements, Arena* arena, XHashWordFunc hashFunc1,
                                    XHashWordFunc hashFunc2, XHashWordCompareFunc compareFunc,
                                    uint32_t tagMask, const void* context);
void xhashtable_destroy(XHashTable* t);
uint32_t xhashtable_count(const XHashTable* t);

XHashEntry* xhashtable_lookup(XHashTable* tab, const void* key);
void* xhashtable_insert(XHashTable* tab, void* key, void* value);
void* xhashtable_insert_entry(XHashTable* tab, const XHashEntry* e);
void* xhashtable_insert_str(XHashTable* tab, const char* key, void* value);
void* xhashtable_delete(XHashTable* tab, const void* key);
// Insertion of a key that the caller knows is not in the table: it goes
// where xhashtable_insert would put it, counted as that insertion's search,
// without comparing it to the keys on its way. Linear tables find the place
// in their slot bitmaps.
void xhashtable_insert_new(XHashTable* tab, void* key, void* value);
// xhashtable_insert_new of n keys in order, absent from the table and from
// each other: the table ends exactly as those insertions leave it (slots,
// counts, statistics, growth), growing once where that changes nothing.
void xhashtable_insert_new_all(XHashTable* tab, const XHashEntry* entries, uint32_t n);
void xhashtable_delete_all(XHashTable* tab);

// The word-table forms of lookup, insert and delete: each answers the stored
// word that compares equal to `word` (found, replaced by nothing, or removed),
// or 0. Iteration and the printers serve both forms; a word shows as key and
// value alike.
uint32_t xhashtable_word_lookup(XHashTable* tab, uint32_t word);
uint32_t xhashtable_word_insert(XHashTable* tab, uint32_t word);
uint32_t xhashtable_word_delete(XHashTable* tab, uint32_t word);

// The load test that starts every insertion; grows or rebuilds the table when
// it fires.
void xhashtable_check_load(XHashTable* tab);
// The end of a probe that examined every slot: reports and stops.
[[noreturn]] void xhashtable_probe_exhausted();

// The word-table operations for a client that has the key at hand: it passes
// the values its hash callbacks would give for `word` (0 as the step hash of
// a table without one) and a predicate `equal(stored_word)` that answers
// whether a stored word of the same tag names an equal key. These run inline,
// without a call per slot or per hash; slots, probes and statistics are those
// of the callback forms above, which are these same operations.
//
// A probe's outcome also tells how many slots it examined. While the table
// is unchanged, the search for the same key would end alike; so a client that
// asks again, or inserts or deletes the key it has just searched for, may hand
// the outcome back (the _probed forms) and have it counted as the search it
// stands for, without running it. The client must pass the outcome of a search
// for that key made since the table last changed.
struct XHashWordProbe {
  bool found;
  uint32_t slot;    // found: the word's slot; else where an insertion puts it
  uint32_t probes;  // slots examined
};

inline bool xhashtable_word_valid(uint32_t w) {
  return w != 0 && !(w & XHASH_WORD_DELETED);
}

template <class Equal>
inline XHashWordProbe xhashtable_word_probe(XHashTable* tab, uint32_t word, uint32_t hash1,
                                            uint32_t hash2, Equal&& equal) {
  tab->stats.accesses += 1;
  const uint32_t alloc = tab->alloc;
  // alloc is a power of two, so "mod alloc" is a mask.
  const uint32_t mask = alloc - 1;
  uint32_t h = hash1 & mask;
  // A table without a step hash probes linearly: its step hash counts as 0.
  const uint32_t i2 = (hash2 & mask) | 1;
  UTIL_CHECK(i2 > 0 && i2 < alloc);
  const uint32_t* words = tab->words;
  const uint32_t tag_mask = tab->wordTagMask;
  const uint32_t tag = word & tag_mask;
  bool have_deleted = false;
  uint32_t first_deleted = 0;
  // The examined slots are counted once, when the search ends. The inner
  // loop passes over the valid words of other tags, the common case. It needs
  // no bound of its own: the load test keeps count + ndeleted below alloc, so
  // an empty slot ends every sequence within alloc steps.
  uint32_t n = 1;
  while (n <= alloc) {
    uint32_t w = words[h];
    while (static_cast<int32_t>(w) > 0 && (w & tag_mask) != tag) {
      h = (h + i2) & mask;
      n += 1;
      w = words[h];
    }
    if (w == 0) {
      tab->stats.probes += n;
      return {false, have_deleted ? first_deleted : h, n};
    }
    if (w & XHASH_WORD_DELETED) {
      if (!have_deleted) {
        have_deleted = true;
        first_deleted = h;
      }
    } else if ((w & tag_mask) == tag && equal(w)) {
      tab->stats.probes += n;
      return {true, h, n};
    }
    h = (h + i2) & mask;
    n += 1;
  }
  tab->stats.probes += alloc;
  xhashtable_probe_exhausted();
}

// Counts a search that ends as `probe` did.
inline void xhashtable_word_count_probe(XHashTable* tab, const XHashWordProbe& probe) {
  tab->stats.accesses += 1;
  tab->stats.probes += probe.probes;
}

inline void xhashtable_word_check(const XHashTable* tab, uint32_t word) {
  UTIL_CHECK_TEXT(tab && tab->words && xhashtable_word_valid(word),
                  "tab && tab->words && word_valid(word)");
}

// Growth of a word table, with `hashes(word)` giving a stored word's two
// hashes (as a struct of hash1 and hash2). The words are distinct and the
// new array holds no deleted slot, so each one goes to the first empty slot
// of its sequence, as a full insertion would put it, without being compared.
// The old array stays behind in the arena.
template <class Hashes>
inline void xhashtable_word_grow(XHashTable* tab, Hashes&& hashes) {
  const uint32_t old_alloc = tab->alloc;
  const uint32_t* old_words = tab->words;
  tab->leaked += XHASH_COUNTED_SLOT_SIZE * old_alloc;
  tab->alloc = old_alloc * 2;
  tab->words = static_cast<uint32_t*>(arena_calloc_array(tab->arena, tab->alloc, sizeof(uint32_t)));
  const uint32_t mask = tab->alloc - 1;
  uint32_t* words = tab->words;
  for (uint32_t s = 0; s < old_alloc; ++s) {
    uint32_t w = old_words[s];
    if (!xhashtable_word_valid(w)) continue;
    auto hw = hashes(w);
    uint32_t h = hw.hash1 & mask;
    uint32_t i2 = (hw.hash2 & mask) | 1;
    while (words[h] != 0) h = (h + i2) & mask;
    words[h] = w;
  }
  tab->ndeleted = 0;
}

// The load test of xhashtable_check_load, which is entered only to rebuild
// a table without valid words or to report one without slots: see there for
// why the integer form is exact. True when the table was grown or rebuilt.
template <class Hashes>
inline bool xhashtable_word_make_room(XHashTable* tab, Hashes&& hashes) {
  uint64_t used = static_cast<uint64_t>(tab->count) + tab->ndeleted;
  if (10 * used <= 9 * static_cast<uint64_t>(tab->alloc) && tab->alloc != 0) return false;
  if (tab->alloc != 0 && tab->count > 0) {
    xhashtable_word_grow(tab, hashes);
  } else {
    xhashtable_check_load(tab);
  }
  return true;
}

// Stores a word absent from the table where the probe said; answers 0.
inline uint32_t xhashtable_word_place(XHashTable* tab, uint32_t word, const XHashWordProbe& r) {
  uint32_t& slot = tab->words[r.slot];
  if (r.found) return slot;
  if (slot & XHASH_WORD_DELETED) tab->ndeleted -= 1;
  slot = word;
  tab->count += 1;
  return 0;
}

inline uint32_t xhashtable_word_remove(XHashTable* tab, const XHashWordProbe& r) {
  if (!r.found) return 0;
  uint32_t& slot = tab->words[r.slot];
  uint32_t removed = slot;
  slot |= XHASH_WORD_DELETED;
  tab->ndeleted += 1;
  tab->count -= 1;
  return removed;
}

template <class Equal>
inline XHashWordProbe xhashtable_word_search(XHashTable* tab, uint32_t word, uint32_t hash1,
                                             uint32_t hash2, Equal&& equal) {
  xhashtable_word_check(tab, word);
  return xhashtable_word_probe(tab, word, hash1, hash2, equal);
}

template <class Equal>
inline uint32_t xhashtable_word_lookup_hashed(XHashTable* tab, uint32_t word, uint32_t hash1,
                                              uint32_t hash2, Equal&& equal) {
  XHashWordProbe r = xhashtable_word_search(tab, word, hash1, hash2, equal);
  return r.found ? tab->words[r.slot] : 0;
}

template <class Equal, class Hashes>
inline uint32_t xhashtable_word_insert_hashed(XHashTable* tab, uint32_t word, uint32_t hash1,
                                              uint32_t hash2, Equal&& equal, Hashes&& hashes) {
  xhashtable_word_check(tab, word);
  xhashtable_word_make_room(tab, hashes);
  return xhashtable_word_place(tab, word, xhashtable_word_probe(tab, word, hash1, hash2, equal));
}

template <class Equal>
inline uint32_t xhashtable_word_delete_hashed(XHashTable* tab, uint32_t word, uint32_t hash1,
                                              uint32_t hash2, Equal&& equal) {
  xhashtable_word_check(tab, word);
  return xhashtable_word_remove(tab, xhashtable_word_probe(tab, word, hash1, hash2, equal));
}

// Insertion of a word whose key was just searched for: the search is run
// again only if the load test changed the table.
template <class Equal, class Hashes>
inline uint32_t xhashtable_word_insert_probed(XHashTable* tab, uint32_t word,
                                              const XHashWordProbe& searched, uint32_t hash1,
                                              uint32_t hash2, Equal&& equal, Hashes&& hashes) {
  xhashtable_word_check(tab, word);
  if (xhashtable_word_make_room(tab, hashes))
    return xhashtable_word_place(tab, word, xhashtable_word_probe(tab, word, hash1, hash2, equal));
  xhashtable_word_count_probe(tab, searched);
  return xhashtable_word_place(tab, word, searched);
}

inline uint32_t xhashtable_word_delete_probed(XHashTable* tab, uint32_t word,
                                              const XHashWordProbe& searched) {
  xhashtable_word_check(tab, word);
  xhashtable_word_count_probe(tab, searched);
  return xhashtable_word_remove(tab, searched);
}

int xhashtable_first(XHashTable* t, XHashIter* i, XHashEntry* e);
bool xhashtable_more(const XHashIter* i);
int xhashtable_next(XHashIter* i, XHashEntry* e);

uint32_t xhashtable_strhash1(const void* key);
uint32_t xhashtable_strhash2(const void* key);

void xhashtable_dumpfile(const XHashTable* tab, FILE* out);
void xhashtable_dump(const XHashTable* tab);
void xhashtable_statsfile(const XHashTable* tab, FILE* out);

XHashStats* xhashstats_new(Arena* arena);
void xhashstats_add(const XHashTable* tab, XHashStats* stats);
void xhashstats_printfile(const XHashStats* stats, FILE* out);
void xhashstats_clear(XHashStats* stats);

}  // namespace skarn
