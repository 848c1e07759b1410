/* Output helpers shared by the corpus programs: UART0 at 115200 baud (16 MHz)
 * (USART1 on a device without USART0; on a device without a USART the
 * output is summed up in a CRC-16 and a count, which halt() leaves for a
 * debugger, see there),
 * decimal and hexadecimal printing without stdio, and the final stop
 * (interrupts off, sleep) that ends a simulation. No function addresses are
 * taken, so the programs link with any startup object. */
#ifndef CORPUS_UART_H
#define CORPUS_UART_H

#include <avr/io.h>
#include <stdint.h>

#if !defined(UDR0) && defined(UDR1)
#define UBRR0 UBRR1
#define UCSR0A UCSR1A
#define UCSR0B UCSR1B
#define UDR0 UDR1
#define TXEN0 TXEN1
#define UDRE0 UDRE1
#endif

#ifndef UDR0
static uint16_t uart_crc = 0xFFFF;
static uint16_t uart_count;
#endif

static inline void uart_init(void) {
#ifdef UDR0
  UBRR0 = 8;
  UCSR0B = 1 << TXEN0;
#endif
}

static inline void uart_putc(char c) {
#ifdef UDR0
  while (!(UCSR0A & (1 << UDRE0))) {
  }
  UDR0 = c;
#else
  uart_crc ^= (uint8_t)c;
  for (uint8_t i = 0; i < 8; i++) uart_crc = uart_crc & 1 ? (uart_crc >> 1) ^ 0xA001 : uart_crc >> 1;
  uart_count++;
#endif
}

static inline void uart_puts(const char* s) {
  while (*s) uart_putc(*s++);
}

static inline void uart_putu(uint32_t v) {
  char buf[11];
  uint8_t n = 0;
  do {
    buf[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) uart_putc(buf[--n]);
}

static inline void uart_puti(int32_t v) {
  if (v < 0) {
    uart_putc('-');
    uart_putu((uint32_t)(-(v + 1)) + 1);
  } else {
    uart_putu((uint32_t)v);
  }
}

static inline void uart_puthex(uint32_t v, uint8_t digits) {
  while (digits--) uart_putc("0123456789abcdef"[(v >> (4 * digits)) & 0xF]);
}

/* "name=value\n" lines keep the outputs easy to compare. */
static inline void report(const char* name, int32_t v) {
  uart_puts(name);
  uart_putc('=');
  uart_puti(v);
  uart_putc('\n');
}

static inline void report_hex(const char* name, uint32_t v) {
  uart_puts(name);
  uart_puts("=0x");
  uart_puthex(v, 8);
  uart_putc('\n');
}

static inline void halt(void) {
#ifdef UDR0
  __asm__ volatile("cli");
#ifdef SMCR
  SMCR = 1 << SE;
#else
  MCUCR = 1 << SE;
#endif
  for (;;) __asm__ volatile("sleep");
#else
  /* The CRC in r2:r3 and the count in r4:r5, then a jump past the end of
   * the flash: simavr stops there and waits for a debugger to read them. */
  __asm__ volatile(
      "cli\n\tmov r2, %A0\n\tmov r3, %B0\n\tmov r4, %A1\n\tmov r5, %B1\n\t"
      "ldi r30, lo8(%2)\n\tldi r31, hi8(%2)\n\tijmp" ::"r"(uart_crc),
      "r"(uart_count), "i"((FLASHEND + 1) / 2)
      : "r2", "r3", "r4", "r5", "r30", "r31");
  for (;;) {
  }
#endif
}

#endif
