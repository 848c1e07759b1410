/* Varargs calls in a row, out of RCALL reach of their callee: the compiler
 * pushes each call's arguments right before it and pops them all after the
 * last, so the calls between repeat without their pushes. A callee must still
 * find its arguments just above its return address. */
#include <stdarg.h>

#include "uart.h"

static volatile uint8_t sink;

__attribute__((noinline)) static int16_t sum(uint8_t n, ...) {
  va_list ap;
  va_start(ap, n);
  int16_t s = 0;
  while (n--) s += va_arg(ap, int);
  va_end(ap);
  return s;
}

__attribute__((noinline)) static void show(int16_t v) {
  uart_puti(v);
  uart_putc('\n');
}

/* Never run: 9 KB of code between the callees and main. */
__attribute__((noinline, used)) void far_apart(void) {
  __asm__ volatile(".rept 4500\n sbi 0x1e,0\n .endr");
}

int main(void) {
  uart_init();
  int16_t a = sink, b = sink + 1, c = sink + 2;
  show(sum(2, a, b));
  sink = 3;
  show(sum(2, a, c));
  sink = 3;
  show(sum(2, b, c));
  sink = 3;
  show(sum(3, a, b, c));
  sink = 3;
  show(sum(2, c, b));
  sink = 3;
  halt();
}
