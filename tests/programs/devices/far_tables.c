/* 64 000 bytes of program-memory tables; far_data.c has 32 000 more. */
#include <avr/pgmspace.h>
#include <stdint.h>

#define WORDS 16000
const uint16_t far_table_a[WORDS] PROGMEM = {[0] = 7, [WORDS - 1] = 8};
const uint16_t far_table_b[WORDS] PROGMEM = {[0] = 9, [WORDS - 1] = 10};
