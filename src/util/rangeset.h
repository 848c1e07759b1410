// Ordered set of closed ranges [start, end] of unsigned 32-bit values, each
// with an optional token, kept in three parallel arrays sorted by start and
// searched by binary search. Storage lives in an Arena; ranges inserted
// without merging never overlap, which is how clients detect a clash.
#pragma once

#include <cstdint>
#include <cstdio>

#include "util/arena.h"

namespace skarn {

constexpr int32_t NO_TOKEN = -1;

struct RangeSet {
  uint32_t* starts;  // strictly increasing over the first `count` entries
  uint32_t* ends;    // inclusive, parallel to starts
  int32_t* tok;
  uint32_t capacity;  // entries allocated in each array; at least 16
  uint32_t count;
  Arena* arena;
  Arena* ownedArena;  // deleted with the set; null when the arena is borrowed
};

struct RangeSetIter {
  RangeSet* rs;
  uint32_t start;
  uint32_t end;
  int32_t token;
  uint32_t index;
};

RangeSet* rangeset_create(Arena* arena, uint32_t capacity_hint);
int rangeset_insert(RangeSet* rs, uint32_t start, uint32_t end, int collapse,
                    const int32_t* tokenp);
void rangeset_destroy(RangeSet* rs);

uint32_t rangeset_count(const RangeSet* rs);
RangeSet* rangeset_copy(const RangeSet* rs);
void rangeset_clear(RangeSet* rs);
void rangeset_remove_at(RangeSet* rs, uint32_t index);
int rangeset_lookup(const RangeSet* rs, uint32_t value, int32_t* tokenp);
int rangeset_overlaps(const RangeSet* rs, uint32_t lo, uint32_t hi);
RangeSet* rangeset_intersection(const RangeSet* rs, uint32_t lo, uint32_t hi);

void rangeset_first(RangeSet* rs, RangeSetIter* it);
bool rangeset_more(const RangeSetIter* it);
void rangeset_next(RangeSetIter* it);

void rangeset_printfile(const RangeSet* rs, FILE* fp);
void rangeset_print(const RangeSet* rs);

int bsearch_u32(const uint32_t* array, uint32_t n, uint32_t key, uint32_t* index);
int range_intersect(uint32_t a1, uint32_t b1, uint32_t a2, uint32_t b2, uint32_t* is, uint32_t* ie);

}  // namespace skarn
