// Range set operations: binary search, insertion with or without merging,
// lookup, overlap and intersection queries, iteration and the printer.
// Callers choose whether overlapping ranges are refused or merged.
#include "util/rangeset.h"

#include <cstring>
#include <string>

#include "util/check.h"
#include "util/strutil.h"

namespace skarn {
namespace {

// The three arrays run parallel: one index describes one range. The call overwrites the old
// pointers, so a caller that still needs the contents must save them first.
void allocate_arrays(RangeSet* rs, uint32_t capacity) {
  rs->starts = static_cast<uint32_t*>(arena_calloc_array(rs->arena, capacity, sizeof(uint32_t)));
  rs->ends = static_cast<uint32_t*>(arena_calloc_array(rs->arena, capacity, sizeof(uint32_t)));
  rs->tok = static_cast<int32_t*>(arena_calloc_array(rs->arena, capacity, sizeof(int32_t)));
  rs->capacity = capacity;
}

// With `own` set the passed arena is ignored and the record itself lives in the new arena, so
// deleting that arena frees the set whole.
RangeSet* new_set(Arena* arena, bool own, uint32_t capacity) {
  if (own) arena = arena_new();
  RangeSet* rs = static_cast<RangeSet*>(arena_calloc(arena, sizeof(RangeSet)));
  rs->arena = arena;
  rs->ownedArena = own ? arena : nullptr;
  rs->count = 0;
  // The floor of 16 also keeps the capacity above zero, without which the doubling in
  // rangeset_grow would gain nothing.
  allocate_arrays(rs, capacity < 16 ? 16 : capacity);
  return rs;
}

// The replaced arrays stay in the arena.
void rangeset_grow(RangeSet* rs) {
  const uint32_t *starts = rs->starts, *ends = rs->ends;
  const int32_t* tok = rs->tok;
  allocate_arrays(rs, rs->capacity * 2);
  std::memcpy(rs->starts, starts, rs->count * sizeof(uint32_t));
  std::memcpy(rs->ends, ends, rs->count * sizeof(uint32_t));
  std::memcpy(rs->tok, tok, rs->count * sizeof(int32_t));
}

// The caller supplies a `loc` that keeps the starts ascending; `loc` equal to the count appends.
void insert_at(RangeSet* rs, uint32_t loc, uint32_t start, uint32_t end, int32_t token) {
  if (rs->count == rs->capacity) rangeset_grow(rs);
  uint32_t n = rs->count - loc;
  std::memmove(rs->starts + loc + 1, rs->starts + loc, n * sizeof(uint32_t));
  std::memmove(rs->ends + loc + 1, rs->ends + loc, n * sizeof(uint32_t));
  std::memmove(rs->tok + loc + 1, rs->tok + loc, n * sizeof(int32_t));
  rs->starts[loc] = start;
  rs->ends[loc] = end;
  rs->tok[loc] = token;
  rs->count += 1;
}

// Merges the neighbours loc1 < loc2 when they overlap or touch.
int rangeset_merge(RangeSet* rs, uint32_t loc1, uint32_t loc2) {
  UTIL_CHECK(loc1 < rs->count);
  UTIL_CHECK(loc2 < rs->count);
  // A merged range has room for one token only, so ranges with tokens may not merge. The check
  // precedes the overlap test: a collapsing insert beside such a range aborts even when the two
  // lie far apart.
  UTIL_CHECK(rs->tok[loc1] == NO_TOKEN && rs->tok[loc2] == NO_TOKEN);
  uint32_t s1 = rs->starts[loc1], s2 = rs->starts[loc2];
  // Strict order also means s2 is at least 1, so s2 - 1 below cannot wrap. Ranges 10-19 and 20-29
  // merge to 10-29, while 10-19 and 21-29 stay apart.
  UTIL_CHECK(s1 < s2);
  // end1 + 1 < s2, written so that a range ending at 0xFFFFFFFF does not wrap.
  if (rs->ends[loc1] < s2 - 1) return 0;
  if (rs->ends[loc2] > rs->ends[loc1]) rs->ends[loc1] = rs->ends[loc2];
  rangeset_remove_at(rs, loc2);
  return 1;
}

// Restores disjoint order after the range at `loc` was added or lengthened. Adding 4-21 to 1-5,
// 10-12, 20-25 first merges left to 1-21, then swallows 10-12, then 20-25, leaving 1-25.
void rangeset_collapse(RangeSet* rs, uint32_t loc) {
  for (;;) {
    if (rs->count == 1) return;
    if (loc > 0 && rangeset_merge(rs, loc - 1, loc)) {
      loc -= 1;
    } else if (loc + 1 < rs->count && rangeset_merge(rs, loc, loc + 1)) {
      // loc stays: the merged range may reach the next one too
    } else {
      return;
    }
  }
}

// Indices of the ranges that may meet [lo, hi]; empty when first > last.
bool candidate_window(const RangeSet* rs, uint32_t lo, uint32_t hi, uint32_t* first,
                      uint32_t* last) {
  if (rs->count == 0) return false;
  uint32_t loc1, loc2;
  // Disjoint ranges have ascending ends too, so both arrays can be searched. For 10-19 and 30-39,
  // the query 15-25 gives the window 0 to 1; range 1 starts too late, and callers drop it through
  // range_intersect.
  bsearch_u32(rs->ends, rs->count, lo, &loc1);
  bsearch_u32(rs->starts, rs->count, hi, &loc2);
  // Holds when lo <= hi, since a range ending before lo also starts before hi. A reversed query
  // can abort here.
  UTIL_CHECK(loc1 <= loc2);
  // No range starts at or after hi, so the last one closes the window. If lo is past every end,
  // loc1 is the count and the window comes out empty.
  if (loc2 == rs->count) loc2 -= 1;
  *first = loc1;
  *last = loc2;
  return loc1 <= loc2;
}

}  // namespace

// On a miss `index` receives the insertion point: the first element above the key, or n when there
// is none.
int bsearch_u32(const uint32_t* array, uint32_t n, uint32_t key, uint32_t* index) {
  // Signed 64-bit bounds let hi fall to -1, as it does at once for an empty array.
  int64_t lo = 0, hi = static_cast<int64_t>(n) - 1;
  while (hi >= lo) {
    int64_t mid = (lo + hi) / 2;
    if (array[mid] == key) {
      *index = static_cast<uint32_t>(mid);
      return 1;
    }
    if (key < array[mid]) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  *index = static_cast<uint32_t>(lo);
  return 0;
}

// Both ends are inclusive: 10-19 and 19-30 meet in 19-19. On 0 the outputs are left untouched.
int range_intersect(uint32_t a1, uint32_t b1, uint32_t a2, uint32_t b2, uint32_t* is,
                    uint32_t* ie) {
  if (b1 < a2 || b2 < a1) return 0;
  *is = a1 > a2 ? a1 : a2;
  *ie = b1 < b2 ? b1 : b2;
  UTIL_CHECK(*is <= *ie);
  return 1;
}

RangeSet* rangeset_create(Arena* arena, uint32_t capacity_hint) {
  return new_set(arena, arena == nullptr, capacity_hint);
}

int rangeset_insert(RangeSet* rs, uint32_t start, uint32_t end, int collapse,
                    const int32_t* tokenp) {
  UTIL_CHECK(rs);
  UTIL_CHECK(!(collapse && tokenp));
  // A range that ends before it starts would break the ordering of the ends.
  if (end < start) return 0;
  uint32_t loc;
  // With an equal start, only a collapsing insert with a larger end changes anything.
  if (bsearch_u32(rs->starts, rs->count, start, &loc)) {
    if (!collapse || end <= rs->ends[loc]) return 0;
    rs->ends[loc] = end;
    rangeset_collapse(rs, loc);
    return 1;
  }
  if (!collapse) {
    // In a sorted, disjoint set only the two neighbours can overlap the new range. Touching is
    // allowed here, so 10-19 and 20-29 remain two ranges.
    if (loc > 0 && start <= rs->ends[loc - 1]) return 0;
    if (loc < rs->count && end >= rs->starts[loc]) return 0;
    insert_at(rs, loc, start, end, tokenp ? *tokenp : NO_TOKEN);
    return 1;
  }
  insert_at(rs, loc, start, end, NO_TOKEN);
  rangeset_collapse(rs, loc);
  return 1;
}

// A set in a borrowed arena keeps its storage until that arena is released; an owned arena takes
// `rs` with it.
void rangeset_destroy(RangeSet* rs) {
  UTIL_CHECK(rs);
  if (rs->ownedArena) arena_delete(rs->ownedArena);
}

uint32_t rangeset_count(const RangeSet* rs) {
  UTIL_CHECK(rs);
  return rs->count;
}

// The copy of a set that owns its arena gets an arena of its own and must be destroyed separately;
// otherwise both share one.
RangeSet* rangeset_copy(const RangeSet* rs) {
  UTIL_CHECK(rs);
  RangeSet* copy = new_set(rs->arena, rs->ownedArena != nullptr, rs->count);
  std::memcpy(copy->starts, rs->starts, rs->count * sizeof(uint32_t));
  std::memcpy(copy->ends, rs->ends, rs->count * sizeof(uint32_t));
  std::memcpy(copy->tok, rs->tok, rs->count * sizeof(int32_t));
  copy->count = rs->count;
  return copy;
}

void rangeset_clear(RangeSet* rs) {
  UTIL_CHECK(rs);
  rs->count = 0;
}

// Later ranges move down one index, so an iterator standing at `index` would skip one on its next
// step.
void rangeset_remove_at(RangeSet* rs, uint32_t index) {
  UTIL_CHECK(rs && index < rs->count);
  uint32_t n = rs->count - index - 1;
  std::memmove(rs->starts + index, rs->starts + index + 1, n * sizeof(uint32_t));
  std::memmove(rs->ends + index, rs->ends + index + 1, n * sizeof(uint32_t));
  std::memmove(rs->tok + index, rs->tok + index + 1, n * sizeof(int32_t));
  rs->count -= 1;
}

int rangeset_lookup(const RangeSet* rs, uint32_t value, int32_t* tokenp) {
  UTIL_CHECK(rs);
  uint32_t loc;
  if (!bsearch_u32(rs->starts, rs->count, value, &loc)) {
    // The range before the insertion point is the last to start below the value, hence the only
    // one that can contain it.
    if (loc == 0 || value > rs->ends[loc - 1]) return 0;
    loc -= 1;
  }
  if (tokenp) *tokenp = rs->tok[loc];
  return 1;
}

int rangeset_overlaps(const RangeSet* rs, uint32_t lo, uint32_t hi) {
  UTIL_CHECK(rs);
  uint32_t first, last, is, ie;
  if (!candidate_window(rs, lo, hi, &first, &last)) return 0;
  for (uint32_t i = first; i <= last; ++i) {
    if (range_intersect(lo, hi, rs->starts[i], rs->ends[i], &is, &ie)) return 1;
  }
  return 0;
}

RangeSet* rangeset_intersection(const RangeSet* rs, uint32_t lo, uint32_t hi) {
  UTIL_CHECK(rs);
  if (rs->count == 0) return nullptr;
  uint32_t first = 1, last = 0, is, ie;
  candidate_window(rs, lo, hi, &first, &last);
  RangeSet* result = new_set(rs->arena, rs->ownedArena != nullptr, 0);
  for (uint32_t i = first; i <= last; ++i) {
    if (range_intersect(lo, hi, rs->starts[i], rs->ends[i], &is, &ie)) {
      // The clipped pieces arrive ascending and disjoint, so none is refused. Tokens are not
      // carried over.
      rangeset_insert(result, is, ie, 0, nullptr);
    }
  }
  if (result->count == 0) {
    rangeset_destroy(result);
    return nullptr;
  }
  return result;
}

// For an empty set start, end and token stay unset, so call rangeset_more before reading them.
void rangeset_first(RangeSet* rs, RangeSetIter* it) {
  it->rs = rs;
  it->index = 0;
  if (rs->count > 0) {
    it->start = rs->starts[0];
    it->end = rs->ends[0];
    it->token = rs->tok[0];
  }
}

bool rangeset_more(const RangeSetIter* it) {
  return it->index < it->rs->count;
}

void rangeset_next(RangeSetIter* it) {
  it->index += 1;
  if (it->index < it->rs->count) {
    it->start = it->rs->starts[it->index];
    it->end = it->rs->ends[it->index];
    it->token = it->rs->tok[it->index];
  }
}

// Prints inclusive bounds, size and any token, as in "[ 10-19[10](7) ]", and breaks lines only
// between ranges.
void rangeset_printfile(const RangeSet* rs, FILE* fp) {
  UTIL_CHECK(rs);
  UTIL_CHECK(fp);
  std::string line = "[ ";
  for (uint32_t i = 0; i < rs->count; ++i) {
    std::string token = rs->tok[i] == NO_TOKEN ? std::string() : strprintf("(%d)", rs->tok[i]);
    std::string item = strprintf("%u-%u[%u]%s ", rs->starts[i], rs->ends[i],
                                 rs->ends[i] - rs->starts[i] + 1, token.c_str());
    if (line.size() + item.size() > 80) {
      std::fprintf(fp, "%s\n", line.c_str());
      line.clear();
    }
    line += item;
  }
  std::fprintf(fp, "%s]\n", line.c_str());
}

void rangeset_print(const RangeSet* rs) {
  rangeset_printfile(rs, stdout);
}

}  // namespace skarn
