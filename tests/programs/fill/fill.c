/* A program that fills the flash of an ATmega328P up to a few bytes: a
 * table in program memory of FILL bytes (set by full_flash.sh so that the
 * avr-ld link ends just below 32 KB), read at both ends and in between. */
#include <avr/pgmspace.h>

#include "../uart.h"

const uint8_t table[FILL] PROGMEM = {[0] = 17, [FILL / 2] = 42, [FILL - 1] = 99};

int main(void) {
  uart_init();
  uint16_t sum = 0;
  for (uint16_t i = 0; i < FILL; i += 1 + (i & 63)) sum += pgm_read_byte(&table[i]);
  report("first", pgm_read_byte(&table[0]));
  report("middle", pgm_read_byte(&table[FILL / 2]));
  report("last", pgm_read_byte(&table[FILL - 1]));
  report("sum", sum);
  halt();
}
