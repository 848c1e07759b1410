/* Initialised data behind 96 000 bytes of program-memory tables (here and in
 * far_tables.c): the copy loop must read it past the first 64 KB of flash. */
#include <avr/pgmspace.h>

#include "../uart.h"

extern const uint16_t far_table_a[] PROGMEM;
const uint16_t far_table_c[16000] PROGMEM = {[0] = 11, [15999] = 12};
char greeting[] = "initialised data\n";
uint16_t counts[4] = {1, 10, 100, 1000};

int main(void) {
  uart_init();
  uart_puts(greeting);
  for (uint8_t i = 0; i < 4; i++) {
    uart_putu(counts[i]);
    uart_putc(' ');
  }
  uart_putu(pgm_read_word(&far_table_a[0]));
  uart_putc('\n');
  halt();
  return 0;
}
