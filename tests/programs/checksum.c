/* Checksums over generated data: CRC-16/CCITT, CRC-32 (bitwise and with a
 * table built at run time), Adler-32 and Fletcher-16. */
#include "uart.h"

/* Computes several checksums, first over the nine characters in check and then over 512 generated
   bytes, and prints each as hex. main fills data from a fixed seed, so the output repeats.
   crc32_nibbles reads crc_table, so crc32_make_table has to run before it; the other routines need
   no set-up. */
static uint8_t data[512];
static uint32_t crc_table[16];

static uint16_t crc16_ccitt(const uint8_t* p, uint16_t n) {
  uint16_t crc = 0xFFFF;
  while (n--) {
    crc ^= (uint16_t)*p++ << 8;
    for (uint8_t i = 0; i < 8; i++) crc = crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1;
  }
  return crc;
}

static uint32_t crc32_bitwise(const uint8_t* p, uint16_t n) {
  uint32_t crc = 0xFFFFFFFFul;
  while (n--) {
    crc ^= *p++;
    for (uint8_t i = 0; i < 8; i++) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320ul : crc >> 1;
  }
  return ~crc;
}

/* Entry i is i after four steps of the bitwise loop; entry 1 becomes 0x1DB71064. */
static void crc32_make_table(void) {
  for (uint8_t i = 0; i < 16; i++) {
    uint32_t c = i;
    for (uint8_t k = 0; k < 4; k++) c = c & 1 ? (c >> 1) ^ 0xEDB88320ul : c >> 1;
    crc_table[i] = c;
  }
}

static uint32_t crc32_nibbles(const uint8_t* p, uint16_t n) {
  uint32_t crc = 0xFFFFFFFFul;
  while (n--) {
    crc ^= *p++;
    /* The CRC shifts right, so the low nibble goes first; two lookups replace eight bit steps. */
    crc = (crc >> 4) ^ crc_table[crc & 15];
    crc = (crc >> 4) ^ crc_table[crc & 15];
  }
  return ~crc;
}

static uint32_t adler32(const uint8_t* p, uint16_t n) {
  uint32_t a = 1, b = 0;
  while (n--) {
    a = (a + *p++) % 65521u;
    /* Both terms are below 65521, so the sum can reach 131040 and needs more than 16 bits. */
    b = (b + a) % 65521u;
  }
  return b << 16 | a;
}

static uint16_t fletcher16(const uint8_t* p, uint16_t n) {
  uint16_t s1 = 0, s2 = 0;
  while (n--) {
    s1 = (s1 + *p++) % 255;
    /* Reducing to at most 254 lets both sums pack into 16 bits. */
    s2 = (s2 + s1) % 255;
  }
  return s2 << 8 | s1;
}

int main(void) {
  uart_init();
  uart_puts("checksum\n");
  static const char check[] = "123456789";
  report_hex("crc16(check)", crc16_ccitt((const uint8_t*)check, 9));
  report_hex("crc32(check)", crc32_bitwise((const uint8_t*)check, 9));
  uint32_t x = 12345;
  for (uint16_t i = 0; i < sizeof data; i++) {
    x = x * 1103515245ul + 12345;
    data[i] = (uint8_t)(x >> 16);
  }
  crc32_make_table();
  report_hex("crc16", crc16_ccitt(data, sizeof data));
  report_hex("crc32", crc32_bitwise(data, sizeof data));
  report_hex("crc32t", crc32_nibbles(data, sizeof data));
  report_hex("adler32", adler32(data, sizeof data));
  report_hex("fletcher16", fletcher16(data, sizeof data));
  for (uint16_t len = 1; len <= 256; len *= 4) report_hex("crc32 prefix", crc32_nibbles(data, len));
  halt();
}
