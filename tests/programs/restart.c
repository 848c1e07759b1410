/* The startup code's data copy and bss clearing, seen from a program: the
 * first run spoils its initialised and zeroed variables and jumps to the
 * reset vector; the second run (GPIOR0 survives the jump) must find them
 * restored. */
#include <string.h>

#include "uart.h"

static uint16_t counter = 7;
static char greeting[] = "initial";
static uint8_t zeroed[40];
static uint32_t total;

int main(void) {
  uart_init();
  if (GPIOR0 == 0) {
    uart_puts("restart: first run\n");
    GPIOR0 = 1;
    counter = 1234;
    strcpy(greeting, "spoilt");
    memset(zeroed, 0xA5, sizeof zeroed);
    total = 0xDEADBEEF;
    __asm__ volatile("jmp 0");
  }
  uart_puts("restart: second run\n");
  report("counter", counter);
  uart_puts(greeting);
  uart_putc('\n');
  uint16_t sum = 0;
  for (uint8_t i = 0; i < sizeof zeroed; i++) sum += zeroed[i];
  report("zeroed sum", sum);
  report_hex("total", total);
  halt();
}
