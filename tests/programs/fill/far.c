/* Initialised data whose flash image lies past the first 64 KB: 75 000
 * bytes of program-memory tables come first (on a device with 128 KB of
 * flash), so the start-up code must read the data with ELPM. Compiled twice:
 * TABLES=1 gives the program, TABLES=2 a second module with more tables (a
 * module's part of an area holds at most 64 KB). */
#include <avr/pgmspace.h>

#include "../uart.h"

#if TABLES == 2
const uint8_t table_c[25000] PROGMEM = {5, [24999] = 6};
#else
const uint8_t table_a[25000] PROGMEM = {1, [24999] = 2};
const uint8_t table_b[25000] PROGMEM = {3, [24999] = 4};

char greeting[] = "initialised data past 64 KB";
uint16_t numbers[] = {1, 22, 333, 4444};

int main(void) {
  uart_init();
  uart_puts(greeting);
  uart_putc('\n');
  for (uint8_t i = 0; i < 4; i++) report("n", numbers[i]);
  report("near", pgm_read_byte(&table_a[0]));
  halt();
}
#endif
