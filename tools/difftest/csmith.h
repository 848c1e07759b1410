/* The platform header of the random programs (found before csmith's own, which
 * prints through stdio): csmith's safe arithmetic wrappers, a CRC-32 of every
 * global computed bit by bit (no 1 KB table in the 2 KB of RAM), and the final
 * checksum printed on UART0 the way the corpus programs print (uart.h). The
 * variable names csmith passes are dropped, so no strings take RAM. */
#ifndef DIFFTEST_CSMITH_H
#define DIFFTEST_CSMITH_H

#include <float.h>
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "uart.h"

#define printf(...) ((void)0)
#define STATIC static
#define UNDEFINED(v) (v)
#define LOG_INDEX
#define LOG_EXEC
#define FUNC_NAME(x) (safe_##x)
#include "safe_math.h"
#undef FUNC_NAME

#define INT_BIT (sizeof(int) * CHAR_BIT)
#define _CSMITH_BITFIELD(x) (((x) > INT_BIT) ? ((x) % INT_BIT) : (x))

static uint32_t crc32_context = 0xFFFFFFFFUL;

static void crc32_gentab(void) {}

static void crc32_byte(uint8_t b) {
  uint8_t k;
  crc32_context ^= b;
  for (k = 0; k < 8; k++)
    crc32_context = (crc32_context >> 1) ^ (0xEDB88320UL & -(crc32_context & 1));
}

/* Values are hashed as 8 bytes, low byte first, like csmith's own runtime. */
static void crc32_value(uint64_t v) {
  uint8_t k;
  for (k = 0; k < 8; k++) {
    crc32_byte((uint8_t)v);
    v >>= 8;
  }
}

#define transparent_crc(val, name, flag) crc32_value((uint64_t)(val))
#define transparent_crc_bytes(ptr, n, name, flag)                                               \
  do {                                                                                          \
    int crc_i_;                                                                                 \
    for (crc_i_ = 0; crc_i_ < (n); crc_i_++) crc32_byte((uint8_t)((const char*)(ptr))[crc_i_]); \
  } while (0)

/* The stack shares the 2 KB with the globals. The free RAM between the end of
 * bss and main's frame is painted at the start, and a run whose stack came
 * within 64 bytes of the globals says so: a result that depends on how deep
 * the stack went is no result (calls into created procedures take two more
 * bytes). Both links define __bss_end. */
extern uint8_t __bss_end;
#define STACK_PAINT 0xA5

static void platform_main_begin(void) {
  uint8_t* p = &__bss_end;
  uint8_t* top = (uint8_t*)SP - 16;
  while (p < top) *p++ = STACK_PAINT;
  uart_init();
}

static void platform_main_end(uint32_t crc, int flag) {
  const uint8_t* p = &__bss_end;
  uint8_t n = 0;
  (void)flag;
  while (n < 64 && p[n] == STACK_PAINT) n++;
  report_hex("checksum", crc);
  if (n < 64) uart_puts("stack=low\n");
  halt();
}

#endif
