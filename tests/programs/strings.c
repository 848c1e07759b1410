/* String handling with avr-libc: copying, searching, tokenising, case
 * conversion, reversing words, palindromes and a small word-frequency count. */
#include <ctype.h>
#include <string.h>

#include "uart.h"

/* The text is 123 characters long, so a copy with its terminator fits in the 160 bytes of `buf`. */
static const char text[] =
    "the quick brown fox jumps over the lazy dog while the cat sleeps "
    "and a level radar sees a racecar at noon near the old mill";

static char buf[160], out[160];

/* Swaps from both ends towards the middle; an odd middle character stays, and a length of 0 or 1
   changes nothing. */
static void reverse(char* s, size_t n) {
  for (size_t i = 0; i < n / 2; i++) {
    char t = s[i];
    s[i] = s[n - 1 - i];
    s[n - 1 - i] = t;
  }
}

static uint8_t is_palindrome(const char* w, size_t n) {
  for (size_t i = 0; i < n / 2; i++)
    if (w[i] != w[n - 1 - i]) return 0;
  /* A single letter does not count, so "a" gives 0 while "noon" gives 1. */
  return n > 1;
}

struct count {
  char word[12];
  uint8_t n;
};
static struct count counts[32];
static uint8_t ncounts;

static void count_word(const char* w) {
  for (uint8_t i = 0; i < ncounts; i++)
    if (strcmp(counts[i].word, w) == 0) {
      counts[i].n++;
      return;
    }
  if (ncounts < 32) {
    /* The table starts zeroed and each entry is filled once, so the last byte, which strncpy may
       not touch, still ends the word. */
    strncpy(counts[ncounts].word, w, sizeof counts[0].word - 1);
    counts[ncounts++].n = 1;
  }
}

int main(void) {
  uart_init();
  uart_puts("strings\n");
  report("strlen", strlen(text));
  strcpy(buf, text);
  report("strcmp equal", strcmp(buf, text));
  const char* fox = strstr(text, "fox");
  report("strstr fox", fox ? fox - text : -1);
  report("strchr z", strchr(text, 'z') - text);
  report("strrchr t", strrchr(text, 't') - text);
  report("strspn", strspn(text, "the qu"));
  report("strcspn", strcspn(text, "xyz"));
  report("memcmp", memcmp(text, "the quack", 9) > 0);

  /* Words reversed in place, then the whole line reversed back. */
  strcpy(buf, text);
  char* start = buf;
  for (char* p = buf;; p++)
    if (*p == ' ' || *p == 0) {
      reverse(start, p - start);
      /* Tested after the reversal, so that the last word, ended by the terminator and not by a
         blank, is turned too. */
      if (!*p) break;
      start = p + 1;
    }
  /* "the quick" has become "eht kciuq" by now; turning the whole line gives "quick the". */
  reverse(buf, strlen(buf));
  uart_puts(buf);
  uart_putc('\n');

  /* Tokens: capitalised into `out`, palindromes and frequencies noted. */
  strcpy(buf, text);
  out[0] = 0;
  uint8_t palindromes = 0;
  for (char* w = strtok(buf, " "); w; w = strtok(0, " ")) {
    size_t n = strlen(w);
    if (is_palindrome(w, n)) {
      palindromes++;
      uart_puts("palindrome ");
      uart_puts(w);
      uart_putc('\n');
    }
    /* Counted before the first letter is capitalised, so the table holds the words as they stand
       in the text. */
    count_word(w);
    w[0] = (char)toupper((unsigned char)w[0]);
    /* The 2 covers the underscore and the terminator. */
    if (strlen(out) + n + 2 < sizeof out) {
      strcat(out, w);
      strcat(out, "_");
    }
  }
  uart_puts(out);
  uart_putc('\n');
  report("palindromes", palindromes);
  for (uint8_t i = 0; i < ncounts; i++)
    if (counts[i].n > 1) report(counts[i].word, counts[i].n);

  uint8_t upper = 0, vowels = 0;
  for (const char* p = out; *p; p++) {
    if (isupper((unsigned char)*p)) upper++;
    /* The loop stops before the terminator, which strchr would find in the vowel list. */
    if (strchr("aeiouAEIOU", *p)) vowels++;
  }
  report("upper", upper);
  report("vowels", vowels);
  memset(buf, '-', 20);
  buf[20] = 0;
  /* Bytes 0 to 9 move onto 5 to 14; the ranges overlap, so memcpy would not do. */
  memmove(buf + 5, buf, 10);
  uart_puts(buf);
  uart_putc('\n');
  halt();
}
