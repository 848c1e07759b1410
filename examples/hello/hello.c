/* The shipped example: a C program for the ATmega328P that greets on UART0,
 * prints the first Fibonacci numbers and the primes below 100, and stops.
 * It needs no library at all (no division, no libc), so its imported object
 * links with the startup object alone: see make.sh and the README. */
#include <avr/io.h>
#include <stdint.h>

static void put(char c) {
  while (!(UCSR0A & (1 << UDRE0))) {
  }
  UDR0 = c;
}

static void puts_uart(const char* s) {
  while (*s) put(*s++);
}

/* Decimal by repeated subtraction: the device has no divide instruction. */
static void put_number(uint16_t v) {
  static const uint16_t powers[] = {10000, 1000, 100, 10, 1};
  uint8_t started = 0;
  for (uint8_t i = 0; i < 5; i++) {
    char d = '0';
    while (v >= powers[i]) {
      v -= powers[i];
      d++;
    }
    if (d != '0' || started || i == 4) {
      put(d);
      started = 1;
    }
  }
}

static uint8_t sieve[100];

int main(void) {
  UBRR0 = 8; /* 115200 baud at 16 MHz */
  UCSR0B = 1 << TXEN0;
  puts_uart("Hello from skarn!\nFibonacci:");
  uint16_t a = 0, b = 1;
  for (uint8_t i = 0; i < 20; i++) {
    put(' ');
    put_number(a);
    uint16_t t = a + b;
    a = b;
    b = t;
  }
  puts_uart("\nPrimes:");
  for (uint8_t n = 2; n < 100; n++) {
    if (sieve[n]) continue;
    put(' ');
    put_number(n);
    for (uint8_t m = n + n; m < 100; m += n) sieve[m] = 1;
  }
  puts_uart("\n");
  return 0; /* the startup object stops the processor */
}
