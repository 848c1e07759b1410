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
void xhashtable_delete_all(XHashTable* tab);

// The word-table forms of lookup, insert and delete: each answers the stored
// word that compares equal to `word` (found, replaced by nothing, or removed),
// or 0. Iteration and the printers serve both forms; a word shows as key and
// value alike.
uint32_t xhashtable_word_lookup(XHashTable* tab, uint32_t word);
uint32_t xhashtable_word_insert(XHashTable* tab, uint32_t word);
uint32_t xhashtable_word_delete(XHashTable* tab, uint32_t word);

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
