// Hash table operations: probing, growth, the rebuild of an all-deleted
// table, iteration, the string-key variant and the printers. Broken
// invariants and misuse stop the program through UTIL_CHECK.
#include "util/xhashtable.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "util/check.h"

namespace skarn {
namespace {

struct ProbeResult {
  bool found;
  uint32_t slot;
};

bool slot_valid(const XHashTable* tab, uint32_t s) {
  if (tab->words) return xhashtable_word_valid(tab->words[s]);
  return tab->entries[s].key != nullptr && !tab->deleted[s];
}

// What a walk or a dump shows of a slot: a word is its own key and value.
XHashEntry slot_entry(const XHashTable* tab, uint32_t s) {
  if (!tab->words) return tab->entries[s];
  void* w = reinterpret_cast<void*>(static_cast<uintptr_t>(tab->words[s]));
  return {w, w};
}

struct WordKey {
  uint32_t hash1;
  uint32_t hash2;
};

WordKey word_key(const XHashTable* tab, uint32_t word) {
  const void* ctx = tab->context;
  return {tab->wordHash1(ctx, word), tab->wordHash2 ? tab->wordHash2(ctx, word) : 0};
}

void allocate_words(XHashTable* tab) {
  tab->words = static_cast<uint32_t*>(arena_calloc_array(tab->arena, tab->alloc, sizeof(uint32_t)));
}

uint32_t bitmap_words(const XHashTable* tab) {
  return (tab->alloc + 63) / 64;
}

// A slot bitmap is followed by its summary: a bit for each of its words, set
// while that word is full. A search through a long cluster (the repeat table
// puts every repeat of one length into one) then passes 4 096 full slots a
// step instead of 64.
uint32_t bitmap_size(const XHashTable* tab) {
  return bitmap_words(tab) + (bitmap_words(tab) + 63) / 64;
}

void allocate_slots(XHashTable* tab) {
  tab->entries =
      static_cast<XHashEntry*>(arena_calloc_array(tab->arena, tab->alloc, sizeof(XHashEntry)));
  tab->deleted = static_cast<uint8_t*>(arena_calloc_array(tab->arena, tab->alloc, 1));
  tab->valid_bits =
      static_cast<uint64_t*>(arena_calloc_array(tab->arena, bitmap_size(tab), sizeof(uint64_t)));
  tab->taken_bits =
      static_cast<uint64_t*>(arena_calloc_array(tab->arena, bitmap_size(tab), sizeof(uint64_t)));
}

void set_bit(const XHashTable* tab, uint64_t* bits, uint32_t s) {
  uint64_t& w = bits[s / 64];
  w |= uint64_t{1} << (s % 64);
  if (w == ~uint64_t{0}) bits[bitmap_words(tab) + s / 4096] |= uint64_t{1} << (s / 64 % 64);
}

void clear_bit(const XHashTable* tab, uint64_t* bits, uint32_t s) {
  bits[s / 64] &= ~(uint64_t{1} << (s % 64));
  bits[bitmap_words(tab) + s / 4096] &= ~(uint64_t{1} << (s / 64 % 64));
}

// The first slot from `from` on, wrapping at the end, whose bit is clear;
// the caller knows there is one.
uint32_t first_clear(const XHashTable* tab, const uint64_t* bits, uint32_t from) {
  const uint32_t words = bitmap_words(tab);
  // Slots past alloc in the last word (tables of 16 or 32 slots) count as
  // set, so that the scan wraps instead of stopping there.
  const uint64_t tail = tab->alloc % 64 ? ~uint64_t{0} << (tab->alloc % 64) : 0;
  uint32_t w = from / 64;
  uint64_t free = ~(bits[w] | (w + 1 == words ? tail : 0)) & (~uint64_t{0} << (from % 64));
  if (free) return w * 64 + static_cast<uint32_t>(__builtin_ctzll(free));
  if (words % 64 == 0) {
    // Tables of 4 096 slots or more: the summary's words cover 64 words each.
    const uint64_t* full = bits + words;
    const uint32_t groups = words / 64;
    uint32_t next = w + 1 == words ? 0 : w + 1;
    for (uint32_t n = 0; n <= groups + 1; ++n) {
      const uint32_t g = next / 64;
      const uint64_t open = ~full[g] & (~uint64_t{0} << (next % 64));
      if (open) {
        const uint32_t x = g * 64 + static_cast<uint32_t>(__builtin_ctzll(open));
        return x * 64 + static_cast<uint32_t>(__builtin_ctzll(~bits[x]));
      }
      next = g + 1 == groups ? 0 : (g + 1) * 64;
    }
    xhashtable_probe_exhausted();
  }
  for (uint32_t n = 0; !free; ++n) {
    if (n > words) xhashtable_probe_exhausted();
    w = w + 1 == words ? 0 : w + 1;
    free = ~(bits[w] | (w + 1 == words ? tail : 0));
  }
  return w * 64 + static_cast<uint32_t>(__builtin_ctzll(free));
}

// Stores a key that is not in the table at the slot the probe chose.
void store_new(XHashTable* tab, uint32_t s, void* key, void* value) {
  tab->entries[s] = {key, value};
  tab->count += 1;
  if (tab->deleted[s]) tab->ndeleted -= 1;
  tab->deleted[s] = 0;
  set_bit(tab, tab->valid_bits, s);
  set_bit(tab, tab->taken_bits, s);
}

// A deleted slot never ends a search; a new key takes the first deleted slot
// on its path. Visits every slot once in `alloc` steps, since the step is odd.
// Without `compare` the key is known to be absent and is compared with none.
ProbeResult xhashtable_probe(XHashTable* tab, const void* key, bool compare = true) {
  tab->stats.accesses += 1;
  uint32_t alloc = tab->alloc;
  // alloc is a power of two, so "mod alloc" is a mask; a division here would
  // dominate the cost of a probe.
  uint32_t mask = alloc - 1;
  uint32_t h = tab->hashFunc1(key) & mask;
  uint32_t i2 = tab->hashFunc2 ? (tab->hashFunc2(key) & mask) | 1 : 1;
  UTIL_CHECK(i2 > 0 && i2 < alloc);
  bool have_deleted = false;
  uint32_t first_deleted = 0;
  for (uint32_t n = 0; n < alloc; ++n) {
    tab->stats.probes += 1;
    if (tab->deleted[h]) {
      if (!have_deleted) {
        have_deleted = true;
        first_deleted = h;
      }
    } else if (tab->entries[h].key == nullptr) {
      return {false, have_deleted ? first_deleted : h};
    } else if (compare && tab->compareFunc(tab->entries[h].key, key) == 0) {
      return {true, h};
    }
    h = (h + i2) & mask;
  }
  std::fprintf(stderr, "internal error %s:%d\n", util_source_name(__FILE__), __LINE__);
  UTIL_CHECK(0);
  return {false, 0};
}

// Where a key absent from the table goes, counted as the search of an
// insertion. A linear table finds it in its bitmaps: the first slot not
// taken ends the search, and the first slot not valid (deleted or empty)
// receives the key.
ProbeResult place_new(XHashTable* tab, const void* key) {
  if (tab->hashFunc2) return xhashtable_probe(tab, key, false);
  const uint32_t mask = tab->alloc - 1;
  uint32_t h = tab->hashFunc1(key) & mask;
  uint32_t empty = first_clear(tab, tab->taken_bits, h);
  tab->stats.accesses += 1;
  tab->stats.probes += ((empty - h) & mask) + 1;
  // Without deleted slots the two bitmaps are equal.
  if (tab->ndeleted == 0) return {false, empty};
  return {false, first_clear(tab, tab->valid_bits, h)};
}

// Whether growing a linear table (the one-hash form) moves no key: when no
// slot is deleted and every key's home slot is the same under both sizes and
// at or below its slot (its run of probes did not wrap), placing the keys in
// slot order puts each at its old slot, since the slots from its home up to
// its own were all taken when it came and are taken again when it comes now.
bool stays_in_place(const XHashTable* tab, const XHashEntry* entries, const uint8_t* deleted,
                    uint32_t old_alloc) {
  if (tab->hashFunc2 || tab->ndeleted != 0) return false;
  const uint32_t old_mask = old_alloc - 1, new_mask = tab->alloc - 1;
  for (uint32_t s = 0; s < old_alloc; ++s) {
    if (entries[s].key == nullptr || deleted[s]) continue;
    const uint32_t h = tab->hashFunc1(entries[s].key);
    if ((h & new_mask) != (h & old_mask) || (h & old_mask) > s) return false;
  }
  return true;
}

void xhashtable_grow(XHashTable* tab) {
  if (tab->words) {
    xhashtable_word_grow(tab, [tab](uint32_t w) { return word_key(tab, w); });
    return;
  }
  XHashStats saved = tab->stats;
  uint32_t old_alloc = tab->alloc;
  XHashEntry* old_entries = tab->entries;
  const uint8_t* old_deleted = tab->deleted;
  // The old arrays stay behind in the arena.
  tab->leaked += XHASH_COUNTED_SLOT_SIZE * old_alloc;
  tab->alloc = old_alloc * 2;
  allocate_slots(tab);
  tab->count = 0;
  if (stays_in_place(tab, old_entries, old_deleted, old_alloc)) {
    for (uint32_t s = 0; s < old_alloc; ++s) {
      if (old_entries[s].key != nullptr && !old_deleted[s])
        store_new(tab, s, old_entries[s].key, old_entries[s].value);
    }
    tab->stats = saved;
    tab->ndeleted = 0;
    return;
  }
  // The keys are distinct and the new arrays hold no deleted slot: each goes
  // where an insertion would put it, without being compared.
  for (uint32_t s = 0; s < old_alloc; ++s) {
    if (old_entries[s].key != nullptr && !old_deleted[s]) {
      ProbeResult r = place_new(tab, old_entries[s].key);
      store_new(tab, r.slot, old_entries[s].key, old_entries[s].value);
    }
  }
  tab->stats = saved;  // rehashing is not counted
  tab->ndeleted = 0;
}

// Reached only when no valid entry is left: every slot becomes empty again,
// in the same arrays.
void xhashtable_rebuild(XHashTable* tab) {
  if (tab->words) {
    std::memset(tab->words, 0, tab->alloc * sizeof(uint32_t));
    tab->ndeleted = 0;
    return;
  }
  XHashStats saved = tab->stats;
  arena_mark(tab->arena);
  XHashEntry* copy =
      static_cast<XHashEntry*>(arena_calloc_array(tab->arena, tab->alloc, sizeof(XHashEntry)));
  uint8_t* copy_deleted = static_cast<uint8_t*>(arena_calloc_array(tab->arena, tab->alloc, 1));
  std::memcpy(copy, tab->entries, tab->alloc * sizeof(XHashEntry));
  std::memcpy(copy_deleted, tab->deleted, tab->alloc);
  std::memset(tab->entries, 0, tab->alloc * sizeof(XHashEntry));
  std::memset(tab->deleted, 0, tab->alloc);
  std::memset(tab->valid_bits, 0, bitmap_size(tab) * sizeof(uint64_t));
  std::memset(tab->taken_bits, 0, bitmap_size(tab) * sizeof(uint64_t));
  tab->count = 0;
  tab->ndeleted = 0;
  for (uint32_t s = 0; s < tab->alloc; ++s) {
    if (copy[s].key != nullptr && !copy_deleted[s]) {
      xhashtable_insert(tab, copy[s].key, copy[s].value);
    }
  }
  arena_release(tab->arena);
  tab->stats = saved;
}

// Scans from the iterator's index for the next valid slot.
int xhashtable_scan(XHashIter* i, XHashEntry* e) {
  UTIL_CHECK(i && e);
  const XHashTable* tab = i->tab;
  for (uint32_t s = i->index; s < tab->alloc; ++s) {
    if (slot_valid(tab, s)) {
      i->index = s;
      *e = slot_entry(tab, s);
      return 1;
    }
  }
  *e = {nullptr, nullptr};
  return 0;
}

int compare_strings(const void* stored_key, const void* searched_key) {
  return std::strcmp(static_cast<const char*>(stored_key), static_cast<const char*>(searched_key));
}

}  // namespace

void xhashtable_check_load(XHashTable* tab) {
  UTIL_CHECK(tab->alloc);
  // The load (count + ndeleted) / alloc exceeds 0.9 exactly when
  // 10 (count + ndeleted) > 9 alloc: alloc is a power of two, so the quotient
  // is exact in double precision, and 9 alloc / 10 is never a whole number
  // nor within the tiny excess of the double 0.9 over 9/10 of one. The
  // integer form keeps a division off every insertion.
  uint64_t used = static_cast<uint64_t>(tab->count) + tab->ndeleted;
  if (10 * used > 9 * static_cast<uint64_t>(tab->alloc)) {
    if (tab->count > 0) {
      xhashtable_grow(tab);
    } else {
      xhashtable_rebuild(tab);
    }
  }
}

void xhashtable_probe_exhausted() {
  std::fprintf(stderr, "internal error %s:%d\n", util_source_name(__FILE__), __LINE__);
  UTIL_CHECK(0);
  __builtin_unreachable();
}

uint32_t xhashtable_size_for(uint32_t nelements) {
  if (nelements <= 16) return 16;
  if ((nelements & (nelements - 1)) == 0) return nelements;
  uint32_t high = 1u << 31;
  while (!(nelements & high)) high >>= 1;
  // Beyond 2^31 no larger power of two fits the slot count; the table then
  // starts at 2^31 slots and grows as it fills.
  return high == (1u << 31) ? high : high * 2;
}

namespace {

// The table record of either form, zero-filled, in the given arena or in one
// of its own.
XHashTable* new_table(uint32_t nelements, Arena* arena) {
  bool own = arena == nullptr;
  if (own) arena = arena_new();
  XHashTable* tab = static_cast<XHashTable*>(arena_calloc(arena, sizeof(XHashTable)));
  tab->arena = arena;
  tab->ownArena = own;
  tab->alloc = xhashtable_size_for(nelements);
  return tab;
}

}  // namespace

XHashTable* xhashtable_create(uint32_t nelements, Arena* arena, XHashFunc hashFunc1,
                              XHashFunc hashFunc2, XHashCompareFunc compareFunc,
                              XHashFreeFunc freeFunc) {
  UTIL_CHECK(nelements > 0);
  UTIL_CHECK(hashFunc1 && compareFunc);
  XHashTable* tab = new_table(nelements, arena);
  tab->count = 0;
  tab->ndeleted = 0;
  tab->hashFunc1 = hashFunc1;
  tab->hashFunc2 = hashFunc2;
  tab->compareFunc = compareFunc;
  tab->freeFunc = freeFunc;
  tab->stats = {0, 0};
  tab->leaked = 0;
  tab->strkeys = 0;
  allocate_slots(tab);
  return tab;
}

XHashTable* xhashtable_create_words(uint32_t nelements, Arena* arena, XHashWordFunc hashFunc1,
                                    XHashWordFunc hashFunc2, XHashWordCompareFunc compareFunc,
                                    uint32_t tagMask, const void* context) {
  UTIL_CHECK(nelements > 0);
  UTIL_CHECK(hashFunc1 && compareFunc);
  XHashTable* tab = new_table(nelements, arena);
  tab->wordHash1 = hashFunc1;
  tab->wordHash2 = hashFunc2;
  tab->wordCompare = compareFunc;
  tab->wordTagMask = tagMask & ~XHASH_WORD_DELETED;
  tab->context = context;
  allocate_words(tab);
  return tab;
}

XHashTable* xhashtable_create_str(uint32_t nelements, Arena* arena) {
  XHashTable* tab = xhashtable_create(nelements, arena, xhashtable_strhash1, xhashtable_strhash2,
                                      compare_strings, nullptr);
  tab->strkeys = 1;
  return tab;
}

void xhashtable_destroy(XHashTable* t) {
  UTIL_CHECK(t);
  if (t->freeFunc) {
    for (uint32_t s = 0; s < t->alloc; ++s) {
      if (slot_valid(t, s)) t->freeFunc(&t->entries[s]);
    }
  }
  if (t->ownArena) arena_delete(t->arena);
}

uint32_t xhashtable_count(const XHashTable* t) {
  UTIL_CHECK(t);
  return t->count;
}

XHashEntry* xhashtable_lookup(XHashTable* tab, const void* key) {
  UTIL_CHECK(tab && key);
  UTIL_CHECK(!tab->words);
  ProbeResult r = xhashtable_probe(tab, key);
  return r.found ? &tab->entries[r.slot] : nullptr;
}

void* xhashtable_insert(XHashTable* tab, void* key, void* value) {
  UTIL_CHECK(tab && key);
  UTIL_CHECK(!tab->words);
  xhashtable_check_load(tab);
  ProbeResult r = xhashtable_probe(tab, key);
  XHashEntry& slot = tab->entries[r.slot];
  if (r.found) {
    void* old = slot.value;
    slot.value = value;
    return old;
  }
  store_new(tab, r.slot, key, value);
  return nullptr;
}

void xhashtable_insert_new(XHashTable* tab, void* key, void* value) {
  UTIL_CHECK(tab && key);
  UTIL_CHECK(!tab->words);
  xhashtable_check_load(tab);
  store_new(tab, place_new(tab, key).slot, key, value);
}

namespace {

// The keys of xhashtable_insert_new_all placed in one table of the size that
// their insertions one by one would end at, when that leaves every key where
// those insertions and their growths would: a linear empty table whose keys
// before each growth all lie below the size being left. Then none of their
// runs wrapped (a wrapped run holds the last slot), so each key's home is
// below that size and the same in both (the bits above it are clear), the
// smaller tables placed them along the same paths, and the growth keeps each
// in place. Probes count alike, since no path wraps. False, with the table as
// it was, where that does not hold.
bool insert_new_sized_once(XHashTable* tab, const XHashEntry* in, uint32_t n) {
  if (tab->hashFunc2 || tab->count != 0 || tab->ndeleted != 0) return false;
  struct Growth {
    uint32_t before;  // keys inserted when it comes
    uint32_t from;    // slots
  };
  std::vector<Growth> growths;
  uint32_t alloc = tab->alloc;
  for (uint32_t k = 0; k < n; ++k) {
    if (10 * uint64_t{k} > 9 * uint64_t{alloc}) {
      if (alloc > 0x7FFFFFFFu) return false;
      growths.push_back({k, alloc});
      alloc *= 2;
    }
  }
  if (growths.empty()) return false;
  XHashTable before = *tab;
  tab->alloc = alloc;
  allocate_slots(tab);
  uint32_t highest = 0;
  size_t next = 0;
  // Slots [floor, low) are taken and low is clear, so a key whose home lies
  // in there lands at low: place_new's search and count, without the scan
  // that the many keys of nearby homes would repeat over one long run.
  const uint32_t mask = alloc - 1;
  uint32_t floor = 0, low = 0;
  for (uint32_t k = 0; k < n; ++k) {
    if (next < growths.size() && growths[next].before == k) {
      if (highest >= growths[next].from) {
        // The slot arrays just made stay behind in the arena, uncounted.
        *tab = before;
        return false;
      }
      next += 1;
    }
    const uint32_t h = tab->hashFunc1(in[k].key) & mask;
    uint32_t s = low;
    if (h < floor || h > low) {
      s = first_clear(tab, tab->taken_bits, h);
      // Slots [h, s) were taken: the run takes them in where it meets them.
      if (s >= h) {
        if (floor == low) {
          floor = h;
          low = s;
        } else if (s + 1 == floor || s == low) {
          floor = std::min(floor, h);
        }
      }
    }
    tab->stats.accesses += 1;
    tab->stats.probes += ((s - h) & mask) + 1;
    store_new(tab, s, in[k].key, in[k].value);
    highest = std::max(highest, s);
    // Another key to come finds a clear slot, so there is one; past the end
    // the run starts again, empty.
    if (s == low && k + 1 < n) {
      low = first_clear(tab, tab->taken_bits, s + 1 == alloc ? 0 : s + 1);
      if (low < floor) floor = low;
    }
  }
  for (const Growth& g : growths) tab->leaked += XHASH_COUNTED_SLOT_SIZE * g.from;
  return true;
}

}  // namespace

void xhashtable_insert_new_all(XHashTable* tab, const XHashEntry* entries, uint32_t n) {
  UTIL_CHECK(tab && (entries || n == 0));
  UTIL_CHECK(!tab->words);
  for (uint32_t k = 0; k < n; ++k) UTIL_CHECK(entries[k].key);
  if (insert_new_sized_once(tab, entries, n)) return;
  for (uint32_t k = 0; k < n; ++k) xhashtable_insert_new(tab, entries[k].key, entries[k].value);
}

void* xhashtable_insert_entry(XHashTable* tab, const XHashEntry* e) {
  UTIL_CHECK(e);
  return xhashtable_insert(tab, e->key, e->value);
}

void* xhashtable_insert_str(XHashTable* tab, const char* key, void* value) {
  UTIL_CHECK(tab && key);
  size_t n = std::strlen(key) + 1;
  char* copy = static_cast<char*>(arena_calloc_array(tab->arena, n, 1));
  std::memcpy(copy, key, n);
  return xhashtable_insert(tab, copy, value);
}

void* xhashtable_delete(XHashTable* tab, const void* key) {
  UTIL_CHECK(tab && key);
  UTIL_CHECK(!tab->words);
  ProbeResult r = xhashtable_probe(tab, key);
  if (!r.found) return nullptr;
  XHashEntry* slot = &tab->entries[r.slot];
  if (tab->freeFunc) tab->freeFunc(slot);
  tab->deleted[r.slot] = 1;
  clear_bit(tab, tab->valid_bits, r.slot);
  tab->ndeleted += 1;
  tab->count -= 1;
  return slot->value;
}

void xhashtable_delete_all(XHashTable* tab) {
  UTIL_CHECK(tab);
  uint32_t n = 0;
  for (uint32_t s = 0; s < tab->alloc; ++s) {
    if (!slot_valid(tab, s)) continue;
    if (tab->words) {
      tab->words[s] |= XHASH_WORD_DELETED;
    } else {
      if (tab->freeFunc) tab->freeFunc(&tab->entries[s]);
      tab->deleted[s] = 1;
      clear_bit(tab, tab->valid_bits, s);
    }
    n += 1;
  }
  tab->ndeleted += n;
  tab->count -= n;
  UTIL_CHECK(tab->count == 0);
}

// The callback forms: the hashes and the comparison come from the client.

uint32_t xhashtable_word_lookup(XHashTable* tab, uint32_t word) {
  UTIL_CHECK_TEXT(tab && tab->words && xhashtable_word_valid(word),
                  "tab && tab->words && word_valid(word)");
  WordKey k = word_key(tab, word);
  return xhashtable_word_lookup_hashed(tab, word, k.hash1, k.hash2, [tab, word](uint32_t stored) {
    return tab->wordCompare(tab->context, stored, word) == 0;
  });
}

uint32_t xhashtable_word_insert(XHashTable* tab, uint32_t word) {
  UTIL_CHECK_TEXT(tab && tab->words && xhashtable_word_valid(word),
                  "tab && tab->words && word_valid(word)");
  // The hashes are taken before a growth as after it: they depend on the key
  // alone.
  WordKey k = word_key(tab, word);
  return xhashtable_word_insert_hashed(
      tab, word, k.hash1, k.hash2,
      [tab, word](uint32_t stored) { return tab->wordCompare(tab->context, stored, word) == 0; },
      [tab](uint32_t stored) { return word_key(tab, stored); });
}

uint32_t xhashtable_word_delete(XHashTable* tab, uint32_t word) {
  UTIL_CHECK_TEXT(tab && tab->words && xhashtable_word_valid(word),
                  "tab && tab->words && word_valid(word)");
  WordKey k = word_key(tab, word);
  return xhashtable_word_delete_hashed(tab, word, k.hash1, k.hash2, [tab, word](uint32_t stored) {
    return tab->wordCompare(tab->context, stored, word) == 0;
  });
}

int xhashtable_first(XHashTable* t, XHashIter* i, XHashEntry* e) {
  UTIL_CHECK(t && i && e);
  *i = {t, 0, 0};
  return xhashtable_scan(i, e);
}

bool xhashtable_more(const XHashIter* i) {
  UTIL_CHECK(i);
  return i->count < i->tab->count;
}

int xhashtable_next(XHashIter* i, XHashEntry* e) {
  UTIL_CHECK(i && e);
  i->count += 1;
  i->index += 1;
  return xhashtable_scan(i, e);
}

uint32_t xhashtable_strhash1(const void* key) {
  uint32_t h = 0;
  for (const unsigned char* p = static_cast<const unsigned char*>(key); *p; ++p) {
    h += *p & 0x3F;
    h = (h << 5) | (h >> 27);
  }
  return h;
}

uint32_t xhashtable_strhash2(const void* key) {
  uint8_t a = 0;
  for (const unsigned char* p = static_cast<const unsigned char*>(key); *p; ++p) {
    a = static_cast<uint8_t>(a * 16 + *p);
  }
  return a;
}

void xhashtable_dumpfile(const XHashTable* tab, FILE* out) {
  if (!tab) {
    std::fprintf(out, "xhashtable_dumpfile: nil pointer\n");
    return;
  }
  for (uint32_t s = 0; s < tab->alloc; ++s) {
    if (!slot_valid(tab, s)) continue;
    XHashEntry e = slot_entry(tab, s);
    long key_bits = static_cast<long>(reinterpret_cast<intptr_t>(e.key));
    long value_bits = static_cast<long>(reinterpret_cast<intptr_t>(e.value));
    char key_text[64];
    const char* shown = key_text;
    if (tab->strkeys) {
      shown = static_cast<const char*>(e.key);
    } else {
      std::snprintf(key_text, sizeof key_text, "0x%lx(%ld)", key_bits, key_bits);
    }
    std::fprintf(out, "%d: '%s' -> 0x%lx(%ld)\n", static_cast<int>(s), shown, value_bits,
                 value_bits);
  }
}

void xhashtable_dump(const XHashTable* tab) {
  xhashtable_dumpfile(tab, stderr);
}

void xhashtable_statsfile(const XHashTable* tab, FILE* out) {
  UTIL_CHECK(tab);
  std::fprintf(out, " %u entries (%u valid) of %u slots (%2.1f%% full)\n",
               tab->count + tab->ndeleted, tab->count, tab->alloc, tab->count * 100.0 / tab->alloc);
  xhashstats_printfile(&tab->stats, out);
  if (tab->leaked != 0) {
    std::fprintf(out, " %d bytes total, %d bytes leaked\n",
                 static_cast<int>(tab->alloc * XHASH_COUNTED_SLOT_SIZE),
                 static_cast<int>(tab->leaked));
  }
}

XHashStats* xhashstats_new(Arena* arena) {
  return static_cast<XHashStats*>(arena_calloc(arena, sizeof(XHashStats)));
}

void xhashstats_add(const XHashTable* tab, XHashStats* stats) {
  stats->accesses += tab->stats.accesses;
  stats->probes += tab->stats.probes;
}

void xhashstats_printfile(const XHashStats* stats, FILE* out) {
  double avg = stats->accesses == 0 ? 0.0 : static_cast<double>(stats->probes) / stats->accesses;
  std::fprintf(out, " %u probes in %u accesses (avg %2.1f p/a)\n", stats->probes, stats->accesses,
               avg);
}

void xhashstats_clear(XHashStats* stats) {
  *stats = {0, 0};
}

}  // namespace skarn
