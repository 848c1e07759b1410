/* The C library's own I/O and heap: printf through a stream on UART0,
 * malloc and free, strtol with errno, and sprintf. The stream keeps its
 * put function's address in initialised data and the library keeps
 * tentative definitions (the streams, errno, the free list), so this links
 * as a whole program that skarn does not compress. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "uart.h"

static int put(char c, FILE* stream) {
  (void)stream;
  uart_putc(c);
  return 0;
}

static FILE uart_stream = FDEV_SETUP_STREAM(put, NULL, _FDEV_SETUP_WRITE);

int main(void) {
  uart_init();
  stdout = &uart_stream;
  printf("hello %d %u %x %s %c\n", -42, 65000u, 0xBEEFu, "world", '!');
  printf("[%5d] [%-5d] [%05d] [%ld]\n", 17, 17, 17, 123456789L);

  char* blocks[6];
  for (uint8_t i = 0; i < 6; i++) {
    blocks[i] = malloc(10 + 7 * i);
    memset(blocks[i], 'a' + i, 10 + 7 * i);
  }
  free(blocks[1]);
  free(blocks[3]);
  char* again = malloc(12);
  printf("reused %s\n", again == blocks[1] ? "yes" : "no");
  unsigned sum = 0;
  for (uint8_t i = 0; i < 6; i++)
    if (i != 1 && i != 3) sum += (unsigned char)blocks[i][5 + i];
  printf("sum %u\n", sum);

  const char* texts[] = {"12345", "-678", "0x7fff", "99999999999", "  42 apples"};
  for (uint8_t i = 0; i < 5; i++) {
    char* end;
    errno = 0;
    long v = strtol(texts[i], &end, 0);
    printf("strtol %ld errno %d rest '%s'\n", v, errno, end);
  }
  char buf[32];
  int n = sprintf(buf, "%d-%d-%d", 1, 22, 333);
  printf("sprintf %d '%s'\n", n, buf);
  halt();
}
