/* malloc until the heap meets the stack: the C library keeps a margin below
 * the stack pointer when the heap's end is 0, so the blocks stop short of
 * the stack, and a block freed in the middle is handed out again for the same size. The
 * program's own RAM (data and bss) stays intact below the heap. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "uart.h"

static char guard_data[4] = "abc";
static uint8_t guard_bss[16];

int main(void) {
  uart_init();
  char* blocks[64];
  uint8_t n = 0;
  while (n < 64) {
    char* p = malloc(100);
    if (!p) break;
    memset(p, 0x5A, 100);
    blocks[n++] = p;
  }
  char here;
  uintptr_t sp = (uintptr_t)&here;
  uintptr_t top = (uintptr_t)blocks[n - 1] + 100;
  uart_puts("blocks ");
  uart_putu(n);
  uart_puts(top < sp ? " below the stack\n" : " over the stack\n");
  uart_puts((uintptr_t)blocks[0] > (uintptr_t)&guard_bss[15] ? "heap above bss\n"
                                                             : "heap over bss\n");
  free(blocks[n / 2]);
  uart_puts(malloc(100) == blocks[n / 2] ? "reused\n" : "not reused\n");
  uart_puts(malloc(2000) ? "huge given\n" : "huge refused\n");
  uart_puts(strcmp(guard_data, "abc") == 0 && guard_bss[3] == 0 ? "globals intact\n"
                                                                : "globals broken\n");
  halt();
}
