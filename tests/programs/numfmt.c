/* Number formatting: avr-libc's itoa/ltoa/ultoa in several bases, our own
 * padded and grouped decimal output, fixed-point prices, Roman numerals and
 * parsing back with atoi/atol. */
#include <stdlib.h>
#include <string.h>

#include "uart.h"

/* Prints sample numbers in several notations and parses some back. The format functions and the
   library conversions called here write into this one buffer and return it, so line has to print a
   result before the next conversion overwrites it. */
static char buf[40];

static void line(const char* label, const char* s) {
  uart_puts(label);
  uart_puts(": ");
  uart_puts(s);
  uart_putc('\n');
}

/* Right-aligned in `width`, thousands grouped with commas. */
static char* format_grouped(int32_t v, uint8_t width) {
  char tmp[20];
  uint8_t n = 0, digits = 0;
  /* Adding 1 before negating keeps the smallest value in range: -2147483648 gives 2147483647, then
     2147483648 once unsigned. */
  uint32_t u = v < 0 ? (uint32_t)(-(v + 1)) + 1 : (uint32_t)v;
  do {
    /* Digits are stored lowest first, so 1000 is held as 000,1 and copied out backwards. The comma
       waits for a further digit, so 100 gets none. */
    if (digits && digits % 3 == 0) tmp[n++] = ',';
    tmp[n++] = (char)('0' + u % 10);
    u /= 10;
    digits++;
  } while (u);
  if (v < 0) tmp[n++] = '-';
  /* A number longer than width is written in full, without padding. */
  uint8_t pad = width > n ? width - n : 0, o = 0;
  while (pad--) buf[o++] = ' ';
  while (n) buf[o++] = tmp[--n];
  buf[o] = 0;
  return buf;
}

/* Cents as "1234.56". */
static char* format_price(int32_t cents) {
  ltoa(cents / 100, buf, 10);
  size_t n = strlen(buf);
  /* Quotient and remainder both carry the sign, so -250 splits into -2 and -50; the remainder is
     made positive to give -2.50. */
  int32_t c = cents % 100;
  if (c < 0) c = -c;
  buf[n] = '.';
  buf[n + 1] = (char)('0' + c / 10);
  buf[n + 2] = (char)('0' + c % 10);
  buf[n + 3] = 0;
  return buf;
}

/* Takes the largest value that still fits, over and over. The pairs such as CM stand in the table
   as values of their own, so 1987 becomes MCMLXXXVII. Zero gives an empty string. */
static char* format_roman(uint16_t v) {
  static const uint16_t values[] = {1000, 900, 500, 400, 100, 90, 50, 40, 10, 9, 5, 4, 1};
  static const char* const symbols[] = {"M",  "CM", "D",  "CD", "C",  "XC", "L",
                                        "XL", "X",  "IX", "V",  "IV", "I"};
  /* strcat appends at the terminator, so the previous text must be cut off first. */
  buf[0] = 0;
  for (uint8_t i = 0; i < 13; i++)
    while (v >= values[i]) {
      strcat(buf, symbols[i]);
      v -= values[i];
    }
  return buf;
}

int main(void) {
  uart_init();
  uart_puts("numfmt\n");
  static const int32_t samples[] = {0, 7, -42, 1000, 65535, -32768, 123456789, -2147483647 - 1};
  for (uint8_t i = 0; i < sizeof samples / sizeof *samples; i++) {
    int32_t v = samples[i];
    line("dec", ltoa(v, buf, 10));
    line("hex", ultoa((uint32_t)v, buf, 16));
    line("oct", ultoa((uint32_t)v, buf, 8));
    /* Only the low 16 bits are shown, so 65535 prints as sixteen ones. */
    line("bin16", utoa((uint16_t)v, buf, 2));
    line("b36", ltoa(v, buf, 36));
    line("grouped", format_grouped(v, 16));
  }
  line("itoa", itoa(-1234, buf, 10));
  static const int32_t prices[] = {0, 5, 199, 100000, -250, 99999999};
  for (uint8_t i = 0; i < sizeof prices / sizeof *prices; i++)
    line("price", format_price(prices[i]));
  static const uint16_t years[] = {1, 4, 9, 14, 40, 90, 400, 1987, 1999, 2024, 3888};
  for (uint8_t i = 0; i < sizeof years / sizeof *years; i++) line("roman", format_roman(years[i]));
  report("atoi", atoi("  -7781xyz"));
  report("atol", atol("2147480000"));
  int32_t acc = 0;
  for (int32_t v = 1; v < 1000000; v = v * 3 + 1) acc += atol(ltoa(v, buf, 10));
  report("roundtrip", acc);
  report("abs", abs(-300) + labs(-70000L));
  halt();
}
