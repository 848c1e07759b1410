// Generic hash table: open addressing with double hashing over a power-of-two
// number of slots, untyped keys and values, client-supplied hashing and
// comparison, deletion by marking. All storage lives in an Arena. Slot order,
// probing and growth are fixed rules, because clients walk the table in slot
// order and their choices depend on it; keeping keys alive is the client's job.
#pragma once

#include <cstdint>
#include <cstdio>

#include "util/arena.h"

namespace skarn {

struct XHashEntry {
  void* key;  // null: never used since the slots were last cleared
  void* value;
};

using XHashFunc = uint32_t (*)(const void* key);
using XHashCompareFunc = int (*)(const void* stored_key, const void* searched_key);
using XHashFreeFunc = void (*)(XHashEntry* entry);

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
  XHashFunc hashFunc1;
  XHashFunc hashFunc2;  // step hash; null probes linearly
  XHashCompareFunc compareFunc;
  XHashFreeFunc freeFunc;  // called for each entry that leaves the table
  XHashStats stats;
  uint32_t leaked;  // counted bytes of slot arrays abandoned by growth
  uint8_t strkeys;  // keys are NUL-terminated strings (dump only)
  uint8_t ownArena;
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
void xhashtable_destroy(XHashTable* t);
uint32_t xhashtable_count(const XHashTable* t);

XHashEntry* xhashtable_lookup(XHashTable* tab, const void* key);
void* xhashtable_insert(XHashTable* tab, void* key, void* value);
void* xhashtable_insert_entry(XHashTable* tab, const XHashEntry* e);
void* xhashtable_insert_str(XHashTable* tab, const char* key, void* value);
void* xhashtable_delete(XHashTable* tab, const void* key);
void xhashtable_delete_all(XHashTable* tab);

int xhashtable_first(XHashTable* t, XHashIter* i, XHashEntry* e);
bool xhashtable_more(const XHashIter* i);
int xhashtable_next(XHashIter* i, XHashEntry* e);

uint32_t xhashtable_strhash1(const void* key);
uint32_t xhashtable_strhash2(const void* key);

void xhashtable_dumpfile(const XHashTable* tab, FILE* out);
void xhashtable_dump(const XHashTable* tab);
void xhashtable_statsfile(const XHashTable* tab, FILE* out);
void xhashtable_stats(const XHashTable* tab);

XHashStats* xhashstats_new(Arena* arena);
void xhashstats_add(const XHashTable* tab, XHashStats* stats);
void xhashstats_printfile(const XHashStats* stats, FILE* out);
void xhashstats_print(const XHashStats* stats);
void xhashstats_clear(XHashStats* stats);

}  // namespace skarn
