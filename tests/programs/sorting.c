/* Sorting generated arrays: insertion sort, heap sort, merge sort with a
 * buffer and a non-recursive quicksort; each result is checked and hashed. */
#include <string.h>

#include "uart.h"

/* Sorts the same 200 generated numbers in four ways. main copies original into work before each
   sort, and check then tests the order of work and prints a hash of it, so equal hashes point to
   equal results. merge_sort also needs buffer, which limits it to N elements. */
#define N 200
static int16_t original[N], work[N], buffer[N];
static uint32_t seed = 1;

static int16_t next_random(void) {
  seed = seed * 1664525ul + 1013904223ul;
  /* The remainder keeps the sign of the cast value, so results run from -2999 to 999. */
  return (int16_t)(seed >> 12) % 2000 - 1000;
}

static void insertion_sort(int16_t* a, uint16_t n) {
  for (uint16_t i = 1; i < n; i++) {
    int16_t v = a[i];
    uint16_t j = i;
    /* The strict comparison leaves equal values in their order, and j is tested first so that
       a[-1] is not read. */
    while (j > 0 && a[j - 1] > v) {
      a[j] = a[j - 1];
      j--;
    }
    a[j] = v;
  }
}

/* Here end is the last valid index, not a count. Both subtrees below start must already be heaps. */
static void sift_down(int16_t* a, uint16_t start, uint16_t end) {
  uint16_t root = start;
  while (2 * root + 1 <= end) {
    uint16_t child = 2 * root + 1, swap = root;
    if (a[swap] < a[child]) swap = child;
    if (child + 1 <= end && a[swap] < a[child + 1]) swap = child + 1;
    if (swap == root) return;
    int16_t t = a[root];
    a[root] = a[swap];
    a[swap] = t;
    root = swap;
  }
}

static void heap_sort(int16_t* a, uint16_t n) {
  /* Starts at the last element with a child, index 99 for 200 elements. The counter is signed so
     that the loop can end below zero. */
  for (int16_t start = (n - 2) / 2; start >= 0; start--) sift_down(a, start, n - 1);
  for (uint16_t end = n - 1; end > 0; end--) {
    int16_t t = a[end];
    a[end] = a[0];
    a[0] = t;
    /* The largest value now sits at end, so the heap shrinks by one to leave it there. */
    sift_down(a, 0, end - 1);
  }
}

static void merge_sort(int16_t* a, uint16_t n) {
  for (uint16_t width = 1; width < n; width *= 2) {
    for (uint16_t lo = 0; lo < n; lo += 2 * width) {
      uint16_t mid = lo + width < n ? lo + width : n;
      /* Clipping to n handles a short last run: at width 64, lo 128 gives mid 192 and hi 200. */
      uint16_t hi = lo + 2 * width < n ? lo + 2 * width : n;
      uint16_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) buffer[k++] = a[i] <= a[j] ? a[i++] : a[j++];
      while (i < mid) buffer[k++] = a[i++];
      while (j < hi) buffer[k++] = a[j++];
    }
    /* The next pass reads its longer runs from a, so the merged ones go back first. */
    memcpy(a, buffer, n * sizeof *a);
  }
}

static void quick_sort(int16_t* a, uint16_t n) {
  int16_t stack_lo[32], stack_hi[32];
  uint8_t sp = 0;
  stack_lo[sp] = 0;
  stack_hi[sp++] = n - 1;
  while (sp) {
    int16_t lo = stack_lo[--sp], hi = stack_hi[sp];
    while (lo < hi) {
      int16_t pivot = a[(lo + hi) / 2], i = lo, j = hi;
      /* Scans stop at values equal to the pivot and swap them too, which moves both indexes on and
         keeps them inside the range. */
      while (i <= j) {
        while (a[i] < pivot) i++;
        while (a[j] > pivot) j--;
        if (i <= j) {
          int16_t t = a[i];
          a[i++] = a[j];
          a[j--] = t;
        }
      }
      /* The larger part is pushed and the smaller one sorted next. The range in hand at least
         halves with each push, so 32 entries are plenty for 200 elements. */
      if (j - lo < hi - i) {
        if (i < hi) {
          stack_lo[sp] = i;
          stack_hi[sp++] = hi;
        }
        hi = j;
      } else {
        if (lo < j) {
          stack_lo[sp] = lo;
          stack_hi[sp++] = j;
        }
        lo = i;
      }
    }
  }
}

static void check(const char* name) {
  uint32_t h = 0;
  uint8_t sorted = 1;
  for (uint16_t i = 0; i < N; i++) {
    /* The cast to unsigned stops negative values from being sign-extended into the hash. */
    h = h * 31 + (uint16_t)work[i];
    if (i && work[i - 1] > work[i]) sorted = 0;
  }
  uart_puts(name);
  uart_puts(sorted ? " sorted " : " NOT sorted ");
  uart_puthex(h, 8);
  uart_puts(" min=");
  uart_puti(work[0]);
  uart_puts(" max=");
  uart_puti(work[N - 1]);
  uart_putc('\n');
}

int main(void) {
  uart_init();
  uart_puts("sorting\n");
  for (uint16_t i = 0; i < N; i++) original[i] = next_random();
  memcpy(work, original, sizeof work);
  insertion_sort(work, N);
  check("insertion");
  memcpy(work, original, sizeof work);
  heap_sort(work, N);
  check("heap");
  memcpy(work, original, sizeof work);
  merge_sort(work, N);
  check("merge");
  memcpy(work, original, sizeof work);
  quick_sort(work, N);
  check("quick");
  int32_t median = ((int32_t)work[N / 2 - 1] + work[N / 2]) / 2;
  report("median", median);
  halt();
}
