/* Code addresses in registers: qsort and bsearch with comparison functions,
 * atoi, and a table of handlers filled at run time. The compiler loads each function's word
 * address with pm_lo8/pm_hi8 or gs() immediates, so skarn links the program
 * without compression even under -O. */
#include <stdlib.h>

#include "uart.h"

static int compare_up(const void* a, const void* b) {
  int16_t x = *(const int16_t*)a, y = *(const int16_t*)b;
  return (x > y) - (x < y);
}

static int compare_down(const void* a, const void* b) {
  return compare_up(b, a);
}

static uint16_t total;
static void add_one(uint8_t v) {
  total += v;
}
static void add_square(uint8_t v) {
  total += (uint16_t)v * v;
}
static void subtract(uint8_t v) {
  total -= v;
}

typedef void (*handler)(uint8_t);
static volatile handler handlers[3];

int main(void) {
  uart_init();
  int16_t values[12];
  uint32_t seed = 7;
  for (uint8_t i = 0; i < 12; i++) {
    seed = seed * 1103515245ul + 12345ul;
    values[i] = (int16_t)(seed >> 16) % 500 - 250;
  }
  qsort(values, 12, sizeof values[0], compare_up);
  uart_puts("up:");
  for (uint8_t i = 0; i < 12; i++) {
    uart_putc(' ');
    uart_puti(values[i]);
  }
  uart_puts("\n");
  int16_t key = values[5];
  const int16_t* found = bsearch(&key, values, 12, sizeof values[0], compare_up);
  uart_puts("found at ");
  uart_puti(found ? (int32_t)(found - values) : -1);
  uart_puts("\n");
  qsort(values, 12, sizeof values[0], compare_down);
  uart_puts("down: ");
  uart_puti(values[0]);
  uart_puts(" .. ");
  uart_puti(values[11]);
  uart_puts("\n");

  const char* texts[] = {"12345", "-678", "  42 apples", "x"};
  for (uint8_t i = 0; i < 4; i++) {
    uart_puts("atoi ");
    uart_puti(atoi(texts[i]));
    uart_puts("\n");
  }

  handlers[0] = add_one;
  handlers[1] = add_square;
  handlers[2] = subtract;
  for (uint8_t v = 1; v <= 30; v++) handlers[v % 3](v);
  uart_puts("total ");
  uart_putu(total);
  uart_puts("\n");
  halt();
}
