/* A ring buffer between a producer and a consumer that run in turns, carrying
 * run-length-encoded blocks; the decoded stream is compared with the source. */
#include <string.h>

#include "uart.h"

#define RING_SIZE 64 /* a power of two */

struct ring {
  uint8_t data[RING_SIZE];
  uint8_t head, tail; /* free-running; head - tail is the fill level */
  uint16_t overruns, high_water;
};

static struct ring ring;

static uint8_t ring_count(const struct ring* r) {
  return (uint8_t)(r->head - r->tail);
}

static uint8_t ring_put(struct ring* r, uint8_t v) {
  if (ring_count(r) == RING_SIZE) {
    r->overruns++;
    return 0;
  }
  r->data[r->head++ & (RING_SIZE - 1)] = v;
  if (ring_count(r) > r->high_water) r->high_water = ring_count(r);
  return 1;
}

static int16_t ring_get(struct ring* r) {
  if (r->head == r->tail) return -1;
  return r->data[r->tail++ & (RING_SIZE - 1)];
}

static uint8_t source[400], decoded[400];
static uint8_t encoded[460];

/* (count, byte) pairs, count 1..255. */
static uint16_t rle_encode(const uint8_t* in, uint16_t n, uint8_t* outp) {
  uint16_t o = 0;
  for (uint16_t i = 0; i < n;) {
    uint8_t run = 1;
    while (i + run < n && run < 255 && in[i + run] == in[i]) run++;
    outp[o++] = run;
    outp[o++] = in[i];
    i += run;
  }
  return o;
}

int main(void) {
  uart_init();
  uart_puts("ringbuf\n");
  uint32_t x = 7;
  for (uint16_t i = 0; i < sizeof source;) {
    x = x * 69069ul + 1;
    uint8_t run = 1 + (x >> 28), v = (uint8_t)(x >> 8) & 0x0F;
    while (run-- && i < sizeof source) source[i++] = v;
  }
  uint16_t elen = rle_encode(source, sizeof source, encoded);
  report("encoded", elen);

  /* Producer writes up to 5 bytes a turn, consumer reads up to 3, then 7. */
  uint16_t sent = 0, got = 0, dlen = 0, turns = 0;
  int16_t pending_count = -1;
  while (got < elen) {
    for (uint8_t k = 0; k < 5 && sent < elen; k++)
      if (ring_put(&ring, encoded[sent])) sent++;
    uint8_t take = turns & 1 ? 7 : 3;
    for (uint8_t k = 0; k < take; k++) {
      int16_t v = ring_get(&ring);
      if (v < 0) break;
      got++;
      if (pending_count < 0) {
        pending_count = v;
      } else {
        while (pending_count--) decoded[dlen++] = (uint8_t)v;
        pending_count = -1;
      }
    }
    turns++;
  }
  report("turns", turns);
  report("decoded", dlen);
  report("match", memcmp(source, decoded, sizeof source) == 0);
  report("high water", ring.high_water);
  report("overruns", ring.overruns);

  /* A full ring refuses further bytes. */
  while (ring_put(&ring, 0xAA)) {
  }
  report("full count", ring_count(&ring));
  report("overruns", ring.overruns);
  uint16_t sum = 0;
  for (int16_t v; (v = ring_get(&ring)) >= 0;) sum += v;
  report("drained sum", sum);
  halt();
}
