/* The EEPROM routines of avr-libc's device library: a byte and a word
 * written and read back. */
#include <avr/eeprom.h>

#ifdef UBRR0
#include "../uart.h"
#endif

int main(void) {
  eeprom_write_byte((uint8_t*)3, 0x5A);
  eeprom_write_word((uint16_t*)8, 0x1234);
  const uint8_t b = eeprom_read_byte((const uint8_t*)3);
  const uint16_t w = eeprom_read_word((const uint16_t*)8);
#ifdef UBRR0
  uart_init();
  uart_putu(b);
  uart_putc(' ');
  uart_putu(w);
  uart_putc('\n');
  halt();
#endif
  return b == 0x5A && w == 0x1234 ? 0 : 1;
}
