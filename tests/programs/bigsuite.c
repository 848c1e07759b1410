/* The largest corpus program: a self-checking suite of SHA-256, XTEA, base64,
 * a stack-machine interpreter, multi-precision factorials, the game of life,
 * a maze solver, calendar arithmetic, float matrices and a wide use of libm,
 * LZ77, a fixed-point FFT, a JSON reader, Huffman code lengths and a bitmap
 * font, with its tables in program
 * memory. */
#include <avr/pgmspace.h>
#include <math.h>
#include <string.h>

#include "uart.h"

/* ---- SHA-256 ---- */
static const uint32_t sha_k[64] PROGMEM = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

/* h is the running state, block gathers input until 64 bytes are there, and used is the index of
   its next free byte, back below 64 whenever sha_update returns. bytes counts everything fed in,
   padding included. */
struct sha256 {
  uint32_t h[8];
  uint8_t block[64];
  uint8_t used;
  uint32_t bytes;
};

/* n must be 1 to 31, because n = 0 would shift by the full 32 bits, which C leaves undefined. The
   callers pass constants from 2 to 25. */
static uint32_t ror(uint32_t x, uint8_t n) {
  return x >> n | x << (32 - n);
}

static void sha_compress(struct sha256* s) {
  /* w is a ring of the last 16 schedule words rather than all 64, which saves 192 bytes of stack. */
  uint32_t w[16], v[8];
  for (uint8_t i = 0; i < 8; i++) v[i] = s->h[i];
  for (uint8_t i = 0; i < 64; i++) {
    uint32_t wi;
    if (i < 16) {
      const uint8_t* b = s->block + 4 * i;
      /* The bytes form a big-endian word. The casts are needed because int has 16 bits on AVR, so
         a shift by 16 or 24 would otherwise be undefined. */
      wi = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
    } else {
      /* In round i the slot i & 15 still holds word i - 16, and offsets 1, 9 and 14 reach words i
         - 15, i - 7 and i - 2. In round 16 these are slots 0, 1, 9 and 14. The new word may
         replace slot i & 15 only after the old one has been read. */
      uint32_t w15 = w[(i + 1) & 15], w2 = w[(i + 14) & 15];
      wi = w[i & 15] + (ror(w15, 7) ^ ror(w15, 18) ^ (w15 >> 3)) + w[(i + 9) & 15] +
           (ror(w2, 17) ^ ror(w2, 19) ^ (w2 >> 10));
    }
    w[i & 15] = wi;
    uint32_t t1 = v[7] + (ror(v[4], 6) ^ ror(v[4], 11) ^ ror(v[4], 25)) +
                  ((v[4] & v[5]) ^ (~v[4] & v[6])) + pgm_read_dword(&sha_k[i]) + wi;
    uint32_t t2 = (ror(v[0], 2) ^ ror(v[0], 13) ^ ror(v[0], 22)) +
                  ((v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]));
    /* Every working variable moves up one place, and the old v[7] drops out after its use in t1.
       The ranges overlap, so memcpy would not do. After the move v[4] holds the old v[3], which is
       why t1 is added to it, while v[0] is simply replaced. */
    memmove(v + 1, v, 7 * sizeof *v);
    v[4] += t1;
    v[0] = t1 + t2;
  }
  for (uint8_t i = 0; i < 8; i++) s->h[i] += v[i];
}

static void sha_init(struct sha256* s) {
  static const uint32_t iv[8] PROGMEM = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy_P(s->h, iv, sizeof iv);
  s->used = 0;
  s->bytes = 0;
}

static void sha_update(struct sha256* s, const uint8_t* p, uint16_t n) {
  /* Input may come in pieces of any size, since a full block is compressed as soon as its last
     byte arrives. The digest depends on the bytes alone and not on how they were split between
     calls. */
  while (n--) {
    s->block[s->used++] = *p++;
    s->bytes++;
    if (s->used == 64) {
      sha_compress(s);
      s->used = 0;
    }
  }
}

static void sha_final(struct sha256* s, uint8_t out[32]) {
  /* The length is taken before padding, because sha_update also counts the padding bytes. It is
     kept in 32 bits, so the message must be shorter than 2^29 bytes. */
  uint32_t bits = s->bytes * 8;
  uint8_t pad = 0x80;
  sha_update(s, &pad, 1);
  /* Zeros follow until 56 bytes are used, leaving room for the 8-byte length. For "abc" that is 3
     bytes, the 0x80 and 52 zeros. If the 0x80 lands beyond position 56, the zeros first fill and
     compress this block and then go on in a new one. */
  pad = 0;
  while (s->used != 56) sha_update(s, &pad, 1);
  uint8_t len[8] = {0,
                    0,
                    0,
                    0,
                    (uint8_t)(bits >> 24),
                    (uint8_t)(bits >> 16),
                    (uint8_t)(bits >> 8),
                    (uint8_t)bits};
  /* These 8 bytes bring used to 64, so the last compression happens inside this call and h is
     final afterwards. The struct needs sha_init before it can take another message. */
  sha_update(s, len, 8);
  for (uint8_t i = 0; i < 32; i++) out[i] = (uint8_t)(s->h[i / 4] >> (24 - 8 * (i % 4)));
}

static void put_bytes_hex(const uint8_t* p, uint8_t n) {
  while (n--) uart_puthex(*p++, 2);
  uart_putc('\n');
}

static void test_sha(void) {
  struct sha256 s;
  uint8_t digest[32];
  sha_init(&s);
  sha_update(&s, (const uint8_t*)"abc", 3);
  sha_final(&s, digest);
  uart_puts("sha256(abc) ");
  put_bytes_hex(digest, 32);
  sha_init(&s);
  /* Feeding 1000 bytes one at a time crosses 15 full blocks and leaves 40 bytes for sha_final to
     pad, so this covers the block boundary that "abc" never reaches. */
  for (uint16_t i = 0; i < 1000; i++) {
    uint8_t b = (uint8_t)(i * 7 + 3);
    sha_update(&s, &b, 1);
  }
  sha_final(&s, digest);
  uart_puts("sha256(seq) ");
  put_bytes_hex(digest, 32);
}

/* ---- XTEA ---- */
static void xtea_encipher(uint32_t v[2], const uint32_t key[4]) {
  uint32_t v0 = v[0], v1 = v[1], sum = 0;
  for (uint8_t i = 0; i < 32; i++) {
    /* The two halves of a round use different values of sum: this one picks its key word with the
       low two bits before the addition, the other with bits 11 and 12 after it. xtea_decipher has
       to mirror exactly this order. */
    v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
    sum += 0x9E3779B9;
    v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
  }
  v[0] = v0;
  v[1] = v1;
}

static void xtea_decipher(uint32_t v[2], const uint32_t key[4]) {
  /* The rounds are undone from last to first, so sum starts where xtea_encipher left it: 32 times
     the constant, modulo 2^32, which is 0xC6EF3720. Within a round v1 is restored before v0, with
     the subtraction from sum in between. */
  uint32_t v0 = v[0], v1 = v[1], sum = 0x9E3779B9ul * 32;
  for (uint8_t i = 0; i < 32; i++) {
    v1 -= (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
    sum -= 0x9E3779B9;
    v0 -= (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
  }
  v[0] = v0;
  v[1] = v1;
}

static void test_xtea(void) {
  const uint32_t key[4] = {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210};
  uint32_t v[2] = {0xdeadbeef, 0x0badf00d};
  xtea_encipher(v, key);
  report_hex("xtea0", v[0]);
  report_hex("xtea1", v[1]);
  xtea_decipher(v, key);
  report("xtea roundtrip", v[0] == 0xdeadbeef && v[1] == 0x0badf00d);
}

/* ---- base64 ---- */
static const char b64_alphabet[] PROGMEM =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static uint16_t b64_encode(const uint8_t* in, uint16_t n, char* out) {
  /* out must hold 4 characters for each started group of 3 bytes, plus the terminator; 24 input
     bytes need 33. */
  uint16_t o = 0;
  for (uint16_t i = 0; i < n; i += 3) {
    /* Three bytes are packed into 24 bits, with zeros in place of bytes past the end. The bounds
       checks keep the last group from reading beyond in[n - 1]. */
    uint32_t v = (uint32_t)in[i] << 16 | (i + 1 < n ? (uint32_t)in[i + 1] << 8 : 0) |
                 (i + 2 < n ? in[i + 2] : 0);
    /* Character k needs input byte k * 3 / 4 of its group, that is 0, 0, 1, 2, and becomes '='
       when that byte does not exist. With "fo", k = 2 needs byte 1 and is real, k = 3 needs byte 2
       and is padding, giving "Zm8=". */
    for (uint8_t k = 0; k < 4; k++)
      out[o++] = i + k * 3 / 4 <= n - 1 || k < 2
                     ? pgm_read_byte(&b64_alphabet[(v >> (18 - 6 * k)) & 63])
                     : '=';
  }
  out[o] = 0;
  return o;
}

static int8_t b64_value(char c) {
  /* strchr_P also finds the terminating zero of the alphabet, so c itself is tested below to keep
     a zero byte from counting as value 64. */
  const char* p = strchr_P(b64_alphabet, c);
  return c && p ? (int8_t)(p - b64_alphabet) : -1;
}

static uint16_t b64_decode(const char* in, uint8_t* out) {
  uint16_t o = 0;
  uint32_t acc = 0;
  uint8_t bits = 0;
  /* Six bits come in per character and a byte goes out whenever at least 8 are waiting. For "Zm8="
     bits runs 6, 12 to 4, 10 to 2, which gives two bytes, and the 2 spare bits are dropped at '='.
     Bits of acc that were already written need no masking, as the cast to uint8_t cuts them off. */
  for (; *in && *in != '='; in++) {
    int8_t v = b64_value(*in);
    /* 0xFFFF marks a character outside the alphabet; bytes decoded before it are already in out. */
    if (v < 0) return 0xFFFF;
    acc = acc << 6 | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = (uint8_t)(acc >> bits);
    }
  }
  return o;
}

static void test_base64(void) {
  static const char* const samples[] = {"",     "f",     "fo",     "foo",
                                        "foob", "fooba", "foobar", "skarn links AVR programs"};
  /* The longest sample has 24 characters, so it needs 33 bytes encoded and 24 decoded. A longer
     sample must still fit both buffers. */
  char enc[48];
  uint8_t dec[40];
  for (uint8_t i = 0; i < sizeof samples / sizeof *samples; i++) {
    uint16_t n = strlen(samples[i]);
    b64_encode((const uint8_t*)samples[i], n, enc);
    uint16_t d = b64_decode(enc, dec);
    uart_puts("b64 ");
    uart_puts(enc);
    uart_puts(d == n && memcmp(dec, samples[i], n) == 0 ? " ok\n" : " BAD\n");
  }
}

/* ---- stack machine ---- */
enum op {
  /* OP_PUSH, OP_JMP, OP_JZ and OP_CALL are followed by one operand word in the code; the other
     opcodes take a single word. An opcode added here needs a case in vm_run, or it stops the
     machine with error 6. */
  OP_PUSH,
  OP_DUP,
  OP_DROP,
  OP_SWAP,
  OP_OVER,
  OP_ROT,
  OP_ADD,
  OP_SUB,
  OP_MUL,
  OP_DIV,
  OP_MOD,
  OP_NEG,
  OP_AND,
  OP_OR,
  OP_XOR,
  OP_SHL,
  OP_SHR,
  OP_EQ,
  OP_LT,
  OP_GT,
  OP_NOT,
  OP_JMP,
  OP_JZ,
  OP_CALL,
  OP_RET,
  OP_LOAD,
  OP_STORE,
  OP_PRINT,
  OP_EMIT,
  OP_HALT
};

struct vm {
  /* The stack grows upward and sp is the index of the next free slot, so it is also the current
     depth. */
  int32_t stack[24];
  uint8_t sp;
  /* Return addresses live on their own stack, so a called routine finds its arguments on top of
     the data stack without stepping over an address. */
  uint16_t rstack[8];
  uint8_t rsp;
  int32_t mem[8];
  uint32_t steps;
  /* Zero while running well; otherwise 1 stack full, 2 stack empty, 3 division by zero, 4 calls
     nested too deep, 5 return without a call, 6 unknown opcode. */
  uint8_t error;
};

static void vm_push(struct vm* m, int32_t v) {
  if (m->sp >= 24)
    m->error = 1;
  else
    m->stack[m->sp++] = v;
}
static int32_t vm_pop(struct vm* m) {
  /* An empty stack yields 0 so that the current instruction can finish; the error then ends the
     loop in vm_run before the next one starts. */
  if (!m->sp) {
    m->error = 2;
    return 0;
  }
  return m->stack[--m->sp];
}

static void vm_run(struct vm* m, const int16_t* code, uint16_t len) {
  /* pc counts 16-bit words, and jump targets are absolute word indexes into code, which must lie
     in program memory. The caller hands over a zeroed vm, and the step limit ends programs that
     would loop forever. */
  uint16_t pc = 0;
  while (pc < len && !m->error && m->steps < 100000) {
    int16_t op = pgm_read_word(&code[pc++]);
    int32_t a, b;
    m->steps++;
    switch (op) {
      case OP_PUSH:
        /* pgm_read_word returns an unsigned value, so without the cast an operand of -1 would be
           pushed as 65535. */
        vm_push(m, (int16_t)pgm_read_word(&code[pc++]));
        break;
      case OP_DUP:
        a = vm_pop(m);
        vm_push(m, a);
        vm_push(m, a);
        break;
      case OP_DROP:
        vm_pop(m);
        break;
      case OP_SWAP:
        a = vm_pop(m);
        b = vm_pop(m);
        vm_push(m, a);
        vm_push(m, b);
        break;
      case OP_OVER:
        a = vm_pop(m);
        b = vm_pop(m);
        vm_push(m, b);
        vm_push(m, a);
        vm_push(m, b);
        break;
      case OP_ROT: {
        int32_t c = vm_pop(m);
        b = vm_pop(m);
        a = vm_pop(m);
        /* The third value from the top comes to the top: a b c becomes b c a. */
        vm_push(m, b);
        vm_push(m, c);
        vm_push(m, a);
        break;
      }
      case OP_ADD:
        b = vm_pop(m);
        vm_push(m, vm_pop(m) + b);
        break;
      case OP_SUB:
        /* The right operand is on top and is popped first, in a statement of its own. With both
           pops in one expression C would not fix their order, and the operands could be swapped. */
        b = vm_pop(m);
        vm_push(m, vm_pop(m) - b);
        break;
      case OP_MUL:
        b = vm_pop(m);
        vm_push(m, vm_pop(m) * b);
        break;
      case OP_DIV:
        b = vm_pop(m);
        a = vm_pop(m);
        /* Both operands are gone by now, so a zero divisor leaves the stack two values shorter
           with no result pushed. */
        if (b)
          vm_push(m, a / b);
        else
          m->error = 3;
        break;
      case OP_MOD:
        b = vm_pop(m);
        a = vm_pop(m);
        if (b)
          vm_push(m, a % b);
        else
          m->error = 3;
        break;
      case OP_NEG:
        vm_push(m, -vm_pop(m));
        break;
      case OP_AND:
        b = vm_pop(m);
        vm_push(m, vm_pop(m) & b);
        break;
      case OP_OR:
        b = vm_pop(m);
        vm_push(m, vm_pop(m) | b);
        break;
      case OP_XOR:
        b = vm_pop(m);
        vm_push(m, vm_pop(m) ^ b);
        break;
      case OP_SHL:
        b = vm_pop(m);
        vm_push(m, vm_pop(m) << (b & 31));
        break;
      case OP_SHR:
        b = vm_pop(m);
        /* The cast makes this a logical shift that brings in zeros: -1 shifted by 28 gives 15.
           Masking the count with 31 keeps it in the range C defines for 32-bit values. */
        vm_push(m, (int32_t)((uint32_t)vm_pop(m) >> (b & 31)));
        break;
      case OP_EQ:
        b = vm_pop(m);
        vm_push(m, vm_pop(m) == b);
        break;
      case OP_LT:
        b = vm_pop(m);
        vm_push(m, vm_pop(m) < b);
        break;
      case OP_GT:
        b = vm_pop(m);
        vm_push(m, vm_pop(m) > b);
        break;
      case OP_NOT:
        vm_push(m, !vm_pop(m));
        break;
      case OP_JMP:
        pc = pgm_read_word(&code[pc]);
        break;
      case OP_JZ:
        /* The operand is consumed whether or not the jump is taken; otherwise execution would go
           on at the target word as if it were an opcode. */
        a = pgm_read_word(&code[pc++]);
        if (!vm_pop(m)) pc = a;
        break;
      case OP_CALL:
        /* Eight calls can be open at once. The recursive 7! in vm_program reaches seven, one for
           each argument from 7 down to 1. */
        if (m->rsp >= 8) {
          m->error = 4;
          break;
        }
        /* pc stands on the operand here, so pc + 1 is the instruction after the call. */
        m->rstack[m->rsp++] = pc + 1;
        pc = pgm_read_word(&code[pc]);
        break;
      case OP_RET:
        if (!m->rsp)
          m->error = 5;
        else
          pc = m->rstack[--m->rsp];
        break;
      case OP_LOAD:
        a = vm_pop(m);
        /* The mask wraps addresses into the eight cells, so no address can reach outside mem. */
        vm_push(m, m->mem[a & 7]);
        break;
      case OP_STORE:
        a = vm_pop(m);
        b = vm_pop(m);
        m->mem[a & 7] = b;
        break;
      case OP_PRINT:
        uart_puti(vm_pop(m));
        uart_putc(' ');
        break;
      case OP_EMIT:
        uart_putc((char)vm_pop(m));
        break;
      case OP_HALT:
        return;
      default:
        m->error = 6;
    }
  }
}

/* clang-format off */
/* Prints the first 15 Fibonacci numbers, then 7! (recursively) and the primes
 * below 60. */
static const int16_t vm_program[] PROGMEM = {
    /* 0 */ OP_PUSH, 0, OP_PUSH, 1, OP_PUSH, 15, OP_PUSH, 0, OP_STORE,
    /* 9: loop */ OP_PUSH, 0, OP_LOAD, OP_JZ, 30, OP_OVER, OP_PRINT, OP_DUP, OP_ROT, OP_ADD,
    OP_PUSH, 0, OP_LOAD, OP_PUSH, 1, OP_SUB, OP_PUSH, 0, OP_STORE, OP_JMP, 9,
    /* 30 */ OP_DROP, OP_DROP, OP_PUSH, 7, OP_PUSH, 10, OP_EMIT, OP_CALL, 60, OP_PRINT, OP_PUSH,
    10, OP_EMIT, OP_PUSH, 2, OP_PUSH, 1, OP_STORE, OP_JMP, 80, OP_HALT, OP_HALT, OP_HALT,
    OP_HALT, OP_HALT, OP_HALT, OP_HALT, OP_HALT, OP_HALT, OP_HALT,
    /* 60: factorial(n) */ OP_DUP, OP_PUSH, 1, OP_GT, OP_JZ, 74, OP_DUP, OP_PUSH, 1, OP_SUB,
    OP_CALL, 60, OP_MUL, OP_RET,
    /* 74 */ OP_DROP, OP_PUSH, 1, OP_RET, OP_HALT, OP_HALT,
    /* 80: for n = mem[1] .. 59: trial division */ OP_PUSH, 1, OP_LOAD, OP_PUSH, 60, OP_LT,
    OP_JZ, 141, OP_PUSH, 2, OP_PUSH, 2, OP_STORE,
    /* 93: d loop */ OP_PUSH, 2, OP_LOAD, OP_DUP, OP_MUL, OP_PUSH, 1, OP_LOAD, OP_GT, OP_JZ, 110,
    OP_PUSH, 1, OP_LOAD, OP_PRINT, OP_JMP, 130,
    /* 110 */ OP_PUSH, 1, OP_LOAD, OP_PUSH, 2, OP_LOAD, OP_MOD, OP_JZ, 130, OP_PUSH, 2, OP_LOAD,
    OP_PUSH, 1, OP_ADD, OP_PUSH, 2, OP_STORE, OP_JMP, 93,
    /* 130: next n */ OP_PUSH, 1, OP_LOAD, OP_PUSH, 1, OP_ADD, OP_PUSH, 1, OP_STORE, OP_JMP, 80,
    /* 141 */ OP_PUSH, 10, OP_EMIT, OP_HALT};
/* clang-format on */

static void test_vm(void) {
  /* Static storage keeps the 151 bytes of the machine off the stack. */
  static struct vm m;
  memset(&m, 0, sizeof m);
  vm_run(&m, vm_program, sizeof vm_program / sizeof *vm_program);
  uart_putc('\n');
  report("vm error", m.error);
  report("vm steps", m.steps);
  report("vm depth", m.sp);
}

/* ---- multi-precision factorials, base 10000 ---- */
static void test_bignum(void) {
  /* Limbs are stored lowest first. 60! has 82 decimal digits and so takes 21 of the 40 limbs;
     raising the limit of k means checking this size again. */
  uint16_t digits[40];
  uint8_t used = 1;
  digits[0] = 1;
  for (uint16_t k = 2; k <= 60; k++) {
    uint32_t carry = 0;
    for (uint8_t i = 0; i < used; i++) {
      /* The product can reach 9999 * 60 plus a carry of at most 59, or 599999, which is too much
         for 16 bits; hence the cast. */
      uint32_t v = (uint32_t)digits[i] * k + carry;
      digits[i] = v % 10000;
      carry = v / 10000;
    }
    /* What is carried out of the top limb becomes a new limb, so the highest one is never zero and
       can be printed without padding. */
    while (carry) {
      digits[used++] = carry % 10000;
      carry /= 10000;
    }
    if (k % 20 == 0) {
      uart_putu(k);
      uart_puts("! = ");
      uart_putu(digits[used - 1]);
      for (int8_t i = used - 2; i >= 0; i--) {
        /* Limbs below the top one need all four digits. 20! is stored as 243, 2902, 81, 7664, 0
           from the top, and 81 has to print as 0081. */
        uint16_t d = digits[i];
        for (uint16_t p = 1000; p; p /= 10) uart_putc('0' + d / p % 10);
      }
      uart_putc('\n');
    }
  }
}

/* ---- game of life on a 16x16 torus, one bit per cell ---- */
static uint16_t grid[16], next_grid[16];

static uint8_t cell(int8_t r, int8_t c) {
  /* The masks join opposite edges: -1 becomes 15 and 16 becomes 0, so life_step can ask for
     neighbours without checking borders. */
  return grid[r & 15] >> (c & 15) & 1;
}

static void life_step(void) {
  for (int8_t r = 0; r < 16; r++) {
    uint16_t row = 0;
    for (int8_t c = 0; c < 16; c++) {
      uint8_t n = 0;
      for (int8_t dr = -1; dr <= 1; dr++)
        for (int8_t dc = -1; dc <= 1; dc++)
          if (dr || dc) n += cell(r + dr, c + dc);
      if (n == 3 || (n == 2 && cell(r, c))) row |= 1u << c;
    }
    /* The new row goes to a second grid, because cell still has to see the old state of this row
       while its successor is worked out. Row 15 also needs the old row 0. */
    next_grid[r] = row;
  }
  memcpy(grid, next_grid, sizeof grid);
}

static void test_life(void) {
  /* Bit c of a row is column c. Only four rows are set, so the test counts on grid still being
     zero from startup. */
  grid[1] = 0x0004; /* a glider */
  grid[2] = 0x0008;
  grid[3] = 0x000E;
  grid[12] = 0x0007; /* a blinker, out of the glider's way */
  for (uint8_t gen = 1; gen <= 32; gen++) {
    life_step();
    if (gen % 8 == 0) {
      uint16_t pop = 0, hash = 0;
      for (uint8_t r = 0; r < 16; r++) {
        for (uint8_t c = 0; c < 16; c++) pop += grid[r] >> c & 1;
        /* The hash depends on the order of the rows and wraps modulo 65536, so it shows movement
           that leaves the population unchanged. */
        hash = hash * 31 + grid[r];
      }
      uart_puts("life gen ");
      uart_putu(gen);
      uart_puts(" population ");
      uart_putu(pop);
      uart_puts(" hash ");
      uart_puthex(hash, 4);
      uart_putc('\n');
    }
  }
}

/* ---- maze: breadth-first search on a grid from program memory ---- */
static const char maze[12][17] PROGMEM = {
    "################", "#S.....#.......#", "#.####.#.#####.#", "#.#....#.#...#.#",
    "#.#.####.#.#.#.#", "#.#......#.#...#", "#.######.#.####.", "#......#.#....##",
    "######.#.####..#", "#......#....#.##", "#.##########...E", "################"};

static void test_maze(void) {
  /* 0xFF means not reached yet. Real distances cannot collide with it, as 192 cells allow at most
     191 steps. */
  uint8_t dist[12][16];
  /* There is one slot per cell. Each cell enters at most once, so head and tail need no wrapping,
     and r * 16 + c is at most 191 and fits a byte. */
  uint8_t queue[192];
  memset(dist, 0xFF, sizeof dist);
  uint8_t head = 0, tail = 0, goal = 0xFF;
  for (uint8_t r = 0; r < 12; r++)
    for (uint8_t c = 0; c < 16; c++)
      if (pgm_read_byte(&maze[r][c]) == 'S') {
        dist[r][c] = 0;
        queue[tail++] = r * 16 + c;
      }
  while (head != tail) {
    uint8_t at = queue[head++], r = at / 16, c = at % 16;
    /* Cells leave the queue in order of distance, so the distance found when the goal comes out is
       the shortest. */
    if (pgm_read_byte(&maze[r][c]) == 'E') {
      goal = dist[r][c];
      break;
    }
    static const int8_t dr[4] = {-1, 1, 0, 0}, dc[4] = {0, 0, -1, 1};
    for (uint8_t k = 0; k < 4; k++) {
      /* The coordinates are signed so that a step off the top or left edge shows as -1. The bounds
         test must come before maze and dist are indexed. */
      int8_t nr = r + dr[k], nc = c + dc[k];
      if (nr < 0 || nr >= 12 || nc < 0 || nc >= 16) continue;
      if (pgm_read_byte(&maze[nr][nc]) == '#' || dist[nr][nc] != 0xFF) continue;
      /* The distance is set when a cell is queued, not when it is taken out; otherwise several
         neighbours could queue the same cell and overrun queue. */
      dist[nr][nc] = dist[r][c] + 1;
      queue[tail++] = nr * 16 + nc;
    }
  }
  report("maze path", goal == 0xFF ? -1 : goal);
  /* tail counts all cells ever queued, including those still waiting when the search stopped. */
  report("maze visited", tail);
}

/* ---- calendar ---- */
static uint8_t is_leap(uint16_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

static uint8_t days_in_month(uint16_t y, uint8_t m) {
  static const uint8_t days[12] PROGMEM = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  /* m runs from 1 to 12. The comparison yields 0 or 1 and so adds the leap day to February. */
  return pgm_read_byte(&days[m - 1]) + (m == 2 && is_leap(y));
}

/* Days since 1970-01-01. */
static int32_t days_from_civil(uint16_t y, uint8_t m, uint8_t d) {
  /* Whole years, whole months and days are added up, so y must be 1970 or later. For 2000-02-29
     that is 30 * 365 + 7 leap days + 31 + 28 = 11016. */
  int32_t n = 0;
  for (uint16_t yy = 1970; yy < y; yy++) n += 365 + is_leap(yy);
  for (uint8_t mm = 1; mm < m; mm++) n += days_in_month(y, mm);
  return n + d - 1;
}

static uint8_t weekday(int32_t days) {
  /* Day 0 was a Thursday, hence the 4. Day 11016 gives 11020 % 7 = 2, a Tuesday. days must not be
     negative, as % would then give a negative remainder. */
  return (uint8_t)((days + 4) % 7);
} /* 0 = Sunday */

static void test_calendar(void) {
  static const char names[7][4] PROGMEM = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const uint16_t dates[][3] = {{1970, 1, 1},  {2000, 2, 29}, {2024, 12, 25},
                                      {2038, 1, 19}, {2100, 3, 1},  {1999, 12, 31}};
  char name[4];
  for (uint8_t i = 0; i < 6; i++) {
    int32_t n = days_from_civil(dates[i][0], (uint8_t)dates[i][1], (uint8_t)dates[i][2]);
    strcpy_P(name, names[weekday(n)]);
    uart_putu(dates[i][0]);
    uart_putc('-');
    uart_putu(dates[i][1]);
    uart_putc('-');
    uart_putu(dates[i][2]);
    uart_puts(" day ");
    uart_puti(n);
    uart_putc(' ');
    uart_puts(name);
    uart_putc('\n');
  }
}

/* ---- floating point ---- */
static void put_float(const char* name, float f) {
  uart_puts(name);
  uart_putc('=');
  /* NaN has to be caught first: it fails every comparison and has no defined conversion to an
     integer. The integer part of other values must fit 32 bits. */
  if (isnan(f)) {
    uart_puts("nan\n");
    return;
  }
  if (f < 0) {
    uart_putc('-');
    f = -f;
  }
  float ip;
  float frac = modff(f, &ip);
  uart_putu((uint32_t)ip);
  uart_putc('.');
  /* Five decimals are kept as an integer, and the loop below prints every position so that leading
     zeros survive: 0.0625 becomes 6250 and prints as 06250. */
  uint32_t scaled = (uint32_t)lroundf(frac * 100000.0f);
  for (uint32_t d = 10000; d; d /= 10) uart_putc('0' + scaled / d % 10);
  uart_putc('\n');
}

static void mat_mul(const float a[3][3], const float b[3][3], float out[3][3]) {
  /* out must be a different matrix from a and b, since its entries are written while the inputs
     are still being read. This is why test_float multiplies into r2 and copies back. */
  for (uint8_t i = 0; i < 3; i++)
    for (uint8_t j = 0; j < 3; j++) {
      float s = 0;
      for (uint8_t k = 0; k < 3; k++) s += a[i][k] * b[k][j];
      out[i][j] = s;
    }
}

static float mat_det(const float m[3][3]) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
         m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

static void test_float(void) {
  float rot[3][3], r2[3][3];
  float t = 0.3f;
  float c = cosf(t), s = sinf(t);
  float base[3][3] = {{c, -s, 0}, {s, c, 0}, {0, 0, 1}};
  memcpy(rot, base, sizeof rot);
  /* rot starts as one turn of 0.3, so four products make five turns. The angle should come out
     near 1.5 and the determinant near 1, apart from rounding. */
  for (uint8_t i = 0; i < 4; i++) {
    mat_mul(rot, base, r2);
    memcpy(rot, r2, sizeof rot);
  }
  put_float("rot det", mat_det(rot));
  put_float("rot angle", atan2f(rot[1][0], rot[0][0]));
  put_float("asin", asinf(0.5f));
  put_float("acos", acosf(-0.25f));
  put_float("atan", atanf(3.0f));
  put_float("tan", tanf(1.2f));
  put_float("sinh", sinhf(1.5f));
  put_float("cosh", coshf(1.5f));
  put_float("exp", expf(-2.5f));
  put_float("log", logf(123.0f));
  put_float("log10", log10f(5000.0f));
  put_float("pow", powf(1.5f, 7.25f));
  put_float("cbrt", cbrtf(100.0f));
  put_float("floor", floorf(-2.5f));
  put_float("ceil", ceilf(-2.5f));
  /* roundf takes halves away from zero, so this gives 3, while floorf and ceilf above turn -2.5
     into -3 and -2. */
  put_float("round", roundf(2.5f));
  put_float("trunc", truncf(-7.9f));
  put_float("ldexp", ldexpf(0.75f, 10));
  int e;
  put_float("frexp", frexpf(1000.0f, &e));
  /* e is valid only after frexpf has run: 1000 is 0.9765625 * 2^10, so it holds 10. */
  report("frexp exp", e);
  put_float("fmax", fmaxf(-1.0f, 2.0f));
  /* The second argument is negative zero, which compares equal to zero; only its sign bit can make
     the result -3. */
  put_float("copysign", copysignf(3.0f, -0.0f));
  /* Newton's method for a root of x^3 - 2x - 5. */
  float x = 2.0f;
  /* At x = 2 the function is -1 and its slope 10, so the first step goes to 2.1. */
  for (uint8_t i = 0; i < 8; i++) x -= (x * x * x - 2 * x - 5) / (3 * x * x - 2);
  put_float("newton", x);
  /* Simpson's rule for the integral of exp(-x^2) on [0, 2]. */
  float h = 2.0f / 40, sum = 1.0f + expf(-4.0f);
  /* Inner points weigh 4 when odd and 2 when even; the two end points are already in sum with
     weight 1. The rule needs an even number of intervals, here 40. */
  for (uint8_t i = 1; i < 40; i++) sum += (i & 1 ? 4 : 2) * expf(-(i * h) * (i * h));
  put_float("simpson", sum * h / 3);
  /* A projectile with drag, Euler steps. */
  float px = 0, py = 0, vx = 20 * cosf(0.7f), vy = 20 * sinf(0.7f);
  uint16_t steps = 0;
  while (py >= 0 && steps < 2000) {
    /* The speed is taken once, before vx changes, so both drag terms use the same value. The
       positions below then use the updated velocities. The step is 0.01 and the count limit bounds
       the loop. */
    float v = sqrtf(vx * vx + vy * vy);
    vx -= 0.01f * 0.05f * v * vx;
    vy -= 0.01f * (9.81f + 0.05f * v * vy);
    px += 0.01f * vx;
    py += 0.01f * vy;
    steps++;
  }
  put_float("range", px);
  report("flight steps", steps);
}

/* ---- text statistics over program-memory strings ---- */
static const char poem[] PROGMEM =
    "Tyger Tyger, burning bright,\nIn the forests of the night;\n"
    "What immortal hand or eye,\nCould frame thy fearful symmetry?\n"
    "In what distant deeps or skies.\nBurnt the fire of thine eyes?\n"
    "On what wings dare he aspire?\nWhat the hand, dare seize the fire?\n";

static void test_text(void) {
  uint16_t letters[26];
  memset(letters, 0, sizeof letters);
  uint16_t lines = 0, words = 0, chars = 0;
  uint8_t in_word = 0;
  for (const char* p = poem;; p++) {
    /* poem lies in program memory, so a plain *p would read an unrelated address in data memory. */
    char ch = (char)pgm_read_byte(p);
    if (!ch) break;
    chars++;
    if (ch == '\n') lines++;
    uint8_t alpha = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    /* Setting bit 0x20 turns a capital into its small letter, 'T' 0x54 into 't' 0x74. This holds
       for letters only, hence the test before it. */
    if (alpha) letters[(ch | 0x20) - 'a']++;
    /* A word is counted at its first letter, when the character before was not one. */
    if (alpha && !in_word) words++;
    in_word = alpha;
  }
  report("poem lines", lines);
  report("poem words", words);
  report("poem chars", chars);
  uint8_t best = 0;
  /* The strict comparison lets the earliest letter win a tie. */
  for (uint8_t i = 1; i < 26; i++)
    if (letters[i] > letters[best]) best = i;
  uart_puts("poem most frequent ");
  uart_putc('a' + best);
  uart_putc('\n');
}

/* ---- LZ77 with a 255-byte window: (offset, length, literal) triples ---- */
static uint16_t lz_compress(const uint8_t* in, uint16_t n, uint8_t* out) {
  uint16_t o = 0;
  for (uint16_t i = 0; i < n;) {
    uint8_t best_len = 0, best_off = 0;
    /* Offsets are stored in one byte, so the search starts at most 255 bytes back. */
    uint16_t start = i > 255 ? i - 255 : 0;
    for (uint16_t j = start; j < i; j++) {
      /* A match stops at 15 bytes and always leaves one byte of input over, because every triple
         ends in a literal. It may run past i into the bytes being encoded: "aaaa" packs as (0, 0,
         a), (1, 2, a). */
      uint8_t len = 0;
      while (len < 15 && i + len + 1 < n && in[j + len] == in[i + len]) len++;
      /* Among equally long matches the first one found stays, which is the one farthest back. */
      if (len > best_len) {
        best_len = len;
        best_off = (uint8_t)(i - j);
      }
    }
    out[o++] = best_off;
    out[o++] = best_len;
    out[o++] = in[i + best_len];
    i += best_len + 1;
  }
  return o;
}

static uint16_t lz_expand(const uint8_t* in, uint16_t n, uint8_t* out) {
  uint16_t o = 0;
  /* The copy must go byte by byte, since a match longer than its offset reads bytes that this same
     copy has just written. Offset 1 with length 2 repeats the last byte twice, where a block copy
     would pick up bytes not yet written. */
  for (uint16_t i = 0; i + 2 < n; i += 3) {
    for (uint8_t k = 0; k < in[i + 1]; k++, o++) out[o] = out[o - in[i]];
    out[o++] = in[i + 2];
  }
  return o;
}

static void test_lz(void) {
  uint8_t plain[64], packed[3 * 64], unpacked[64]; /* at worst 3 bytes a byte */
  for (uint16_t i = 0; i < sizeof plain; i++) plain[i] = pgm_read_byte(&poem[i]);
  uint16_t c = lz_compress(plain, sizeof plain, packed);
  uint16_t d = lz_expand(packed, c, unpacked);
  report("lz packed", c);
  report("lz unpacked", d);
  report("lz match", d == sizeof plain && memcmp(plain, unpacked, d) == 0);
}

/* ---- 64-point fixed-point FFT (Q1.14) of a two-tone signal ---- */
static const int16_t sine64[16] PROGMEM = {0,     1606,  3196,  4756,  6270,  7723,  9102,  10394,
                                           11585, 12665, 13623, 14449, 15137, 15679, 16069, 16305};

static int16_t fft_sin(uint8_t k) { /* sin(2 pi k / 64) in Q1.14 */
  k &= 63;
  /* Only the first quarter wave is stored. q is the quarter and r the place in it: odd quarters
     read the table backwards, and the last two are negated. For k = 24, q = 1 and r = 8 give
     11585. The peak, 16384, has no table entry and is supplied separately. */
  uint8_t q = k / 16, r = k % 16;
  int16_t v = q & 1 ? (r ? (int16_t)pgm_read_word(&sine64[16 - r]) : 16384)
                    : (int16_t)pgm_read_word(&sine64[r]);
  if (q & 1 && r == 0) v = 16384;
  return q >= 2 ? -v : v;
}

static void fft64(int16_t re[64], int16_t im[64]) {
  /* This puts the samples in bit-reversed order. j counts along with i but carries from the top
     bit downwards: for i = 1, 2, 3 it is 32, 16, 48. Swapping only when i < j keeps a pair from
     being swapped back. */
  for (uint8_t i = 1, j = 0; i < 64; i++) {
    uint8_t bit = 32;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      int16_t t = re[i];
      re[i] = re[j];
      re[j] = t;
      t = im[i];
      im[i] = im[j];
      im[j] = t;
    }
  }
  for (uint8_t len = 2; len <= 64; len <<= 1) {
    /* Smaller butterflies use every step-th of the 64 angles, so one sine table serves all stages. */
    uint8_t step = 64 / len;
    for (uint8_t i = 0; i < 64; i += len)
      for (uint8_t k = 0; k < len / 2; k++) {
        /* The cosine is the sine a quarter turn ahead, 16 of 64 steps. The minus sign on wi makes
           this the forward transform. */
        int16_t wr = fft_sin(k * step + 16), wi = -fft_sin(k * step);
        uint8_t a = i + k, b = i + k + len / 2;
        /* Two Q1.14 factors give 28 fraction bits, so the product needs 32 bits and the shift by
           14 brings it back to Q1.14. */
        int32_t tr = ((int32_t)re[b] * wr - (int32_t)im[b] * wi) >> 14;
        int32_t ti = ((int32_t)re[b] * wi + (int32_t)im[b] * wr) >> 14;
        /* Halving in each of the six stages keeps the sums within 16 bits and scales the result by
           1/64. The b entries are written first because they need the old a entries; the old b
           values are already in tr and ti. */
        re[b] = (int16_t)((re[a] - tr) >> 1);
        im[b] = (int16_t)((im[a] - ti) >> 1);
        re[a] = (int16_t)((re[a] + tr) >> 1);
        im[a] = (int16_t)((im[a] + ti) >> 1);
      }
  }
}

static void test_fft(void) {
  int16_t re[64], im[64];
  for (uint8_t i = 0; i < 64; i++) {
    /* The tones sit in bins 5 and 12 with amplitudes 8192 and 4096. The index may wrap at 256 when
       passed as a byte, since 256 is a multiple of 64: 63 * 12 = 756 becomes 244, and both leave
       52. */
    re[i] = (int16_t)((fft_sin(i * 5) >> 1) + (fft_sin(i * 12) >> 2));
    im[i] = 0;
  }
  fft64(re, im);
  /* The input is real, so the upper 32 bins only mirror the lower ones. */
  for (uint8_t k = 0; k < 32; k++) {
    int32_t mag = (int32_t)re[k] * re[k] + (int32_t)im[k] * im[k];
    /* mag is a squared amplitude, so bins of amplitude 100 or less are left out as rounding noise. */
    if (mag > 10000) {
      uart_puts("fft bin ");
      uart_putu(k);
      uart_puts(" power ");
      uart_putu(mag);
      uart_putc('\n');
    }
  }
}

/* ---- a 5x7 font for capitals, rendered as text ---- */
static const uint8_t font[26][5] PROGMEM = {
    {0x7E, 0x11, 0x11, 0x11, 0x7E}, {0x7F, 0x49, 0x49, 0x49, 0x36}, {0x3E, 0x41, 0x41, 0x41, 0x22},
    {0x7F, 0x41, 0x41, 0x22, 0x1C}, {0x7F, 0x49, 0x49, 0x49, 0x41}, {0x7F, 0x09, 0x09, 0x09, 0x01},
    {0x3E, 0x41, 0x49, 0x49, 0x7A}, {0x7F, 0x08, 0x08, 0x08, 0x7F}, {0x00, 0x41, 0x7F, 0x41, 0x00},
    {0x20, 0x40, 0x41, 0x3F, 0x01}, {0x7F, 0x08, 0x14, 0x22, 0x41}, {0x7F, 0x40, 0x40, 0x40, 0x40},
    {0x7F, 0x02, 0x0C, 0x02, 0x7F}, {0x7F, 0x04, 0x08, 0x10, 0x7F}, {0x3E, 0x41, 0x41, 0x41, 0x3E},
    {0x7F, 0x09, 0x09, 0x09, 0x06}, {0x3E, 0x41, 0x51, 0x21, 0x5E}, {0x7F, 0x09, 0x19, 0x29, 0x46},
    {0x46, 0x49, 0x49, 0x49, 0x31}, {0x01, 0x01, 0x7F, 0x01, 0x01}, {0x3F, 0x40, 0x40, 0x40, 0x3F},
    {0x1F, 0x20, 0x40, 0x20, 0x1F}, {0x3F, 0x40, 0x38, 0x40, 0x3F}, {0x63, 0x14, 0x08, 0x14, 0x63},
    {0x07, 0x08, 0x70, 0x08, 0x07}, {0x61, 0x51, 0x49, 0x45, 0x43}};

static void render(const char* word) {
  /* Text goes out line by line, so each pixel row is printed across the whole word before the
     next. A glyph is five column bytes with bit 0 at the top: row 0 of 'A' reads 0, 1, 1, 1, 0.
     word may hold only capitals, as the font has no other entries. */
  for (uint8_t row = 0; row < 7; row++) {
    for (const char* p = word; *p; p++) {
      for (uint8_t col = 0; col < 5; col++)
        uart_putc(pgm_read_byte(&font[*p - 'A'][col]) >> row & 1 ? '#' : ' ');
      uart_putc(' ');
    }
    uart_putc('\n');
  }
}

/* ---- a JSON reader: validates, counts and sums ---- */
struct json {
  const char* p;
  /* depth is the number of lists open now. error is 0 while the text is valid, and each check that
     fails stores its own code from 1 to 8. */
  uint8_t depth, max_depth, error;
  uint16_t objects, arrays, strings, keys;
  int32_t number_sum;
};

/* Declared ahead because json_value and json_list call each other for nested values. */
static void json_value(struct json* j);

static void json_space(struct json* j) {
  while (*j->p == ' ' || *j->p == '\n' || *j->p == '\t') j->p++;
}

static void json_string(struct json* j) {
  if (*j->p != '"') {
    j->error = 1;
    return;
  }
  j->p++;
  while (*j->p && *j->p != '"') {
    /* A backslash is skipped together with the character after it, so an escaped quote does not
       end the string. The second test keeps the cursor from passing the terminator when the text
       ends in a backslash. */
    if (*j->p == '\\') j->p++;
    if (*j->p) j->p++;
  }
  if (*j->p != '"') {
    j->error = 2;
    return;
  }
  j->p++;
  j->strings++;
}

static void json_number(struct json* j) {
  int8_t sign = 1;
  int32_t v = 0;
  if (*j->p == '-') {
    sign = -1;
    j->p++;
  }
  /* json_value sends everything it does not recognise here, so error 3 also stands for an
     unexpected character or a missing value, such as the '}' after the comma in "[1, 2,}". */
  if (*j->p < '0' || *j->p > '9') {
    j->error = 3;
    return;
  }
  while (*j->p >= '0' && *j->p <= '9') v = v * 10 + (*j->p++ - '0');
  /* Only integers are read. In 1.5 the cursor stops at the point, which the caller then rejects as
     text that does not belong there. */
  j->number_sum += sign * v;
}

static void json_list(struct json* j, char close, uint8_t with_keys) {
  /* The cursor stands on the opening bracket, which json_value has already checked. */
  j->p++;
  if (++j->depth > j->max_depth) j->max_depth = j->depth;
  json_space(j);
  /* An empty list is handled before the loop, because the loop demands a value first and so also
     rejects a comma before the closing bracket. */
  if (*j->p == close) {
    j->p++;
    j->depth--;
    return;
  }
  for (;;) {
    json_space(j);
    if (with_keys) {
      json_string(j);
      j->keys++;
      json_space(j);
      if (*j->p++ != ':') j->error = 4;
    }
    json_value(j);
    /* An error leaves depth as it is, which does no harm because every enclosing list returns here
       as well. */
    if (j->error) return;
    json_space(j);
    if (*j->p == ',') {
      j->p++;
      continue;
    }
    if (*j->p++ != close) j->error = 5;
    break;
  }
  j->depth--;
}

static void json_value(struct json* j) {
  json_space(j);
  /* This bounds the recursion and with it the stack. A list may still open at depth 8, but a value
     inside it, at depth 9, is refused. */
  if (j->depth > 8) {
    j->error = 6;
    return;
  }
  switch (*j->p) {
    case '{':
      j->objects++;
      json_list(j, '}', 1);
      break;
    case '[':
      j->arrays++;
      json_list(j, ']', 0);
      break;
    case '"':
      json_string(j);
      break;
    case 't':
      /* strncmp stops at the terminator, so a text cut off after "tr" is not read beyond its end. */
      if (strncmp(j->p, "true", 4) == 0)
        j->p += 4;
      else
        j->error = 7;
      break;
    case 'f':
      if (strncmp(j->p, "false", 5) == 0)
        j->p += 5;
      else
        j->error = 7;
      break;
    case 'n':
      if (strncmp(j->p, "null", 4) == 0)
        j->p += 4;
      else
        j->error = 7;
      break;
    default:
      json_number(j);
  }
}

static void test_json(void) {
  static const char* const docs[] = {
      "{\"name\": \"skarn\", \"version\": [1, 2, 3], \"ok\": true, \"size\": -40}",
      "[[1, [2, [3, [4]]]], {\"a\": {\"b\": {\"c\": null}}}, \"x\\\"y\"]", "{\"broken\": [1, 2,}",
      "{\"k\" 5}", "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]"};
  for (uint8_t i = 0; i < sizeof docs / sizeof *docs; i++) {
    struct json j;
    memset(&j, 0, sizeof j);
    j.p = docs[i];
    json_value(&j);
    json_space(&j);
    /* A document is one value, so anything left after it is an error, but an earlier code is kept.
       The first document yields 5 strings, as keys count too, 4 keys, depth 2 and the sum 1 + 2 +
       3 - 40 = -34. */
    if (!j.error && *j.p) j.error = 8;
    uart_puts("json ");
    uart_putu(i);
    uart_puts(" error ");
    uart_putu(j.error);
    uart_puts(" objects ");
    uart_putu(j.objects);
    uart_puts(" arrays ");
    uart_putu(j.arrays);
    uart_puts(" strings ");
    uart_putu(j.strings);
    uart_puts(" keys ");
    uart_putu(j.keys);
    uart_puts(" depth ");
    uart_putu(j.max_depth);
    uart_puts(" sum ");
    uart_puti(j.number_sum);
    uart_putc('\n');
  }
}

/* ---- Huffman code lengths of the poem's letters ---- */
static void test_huffman(void) {
  /* 26 leaves need at most 25 joined nodes, so 51 entries can be in use. Leaves come first and
     joined nodes follow, and a parent of -1 marks a node without one. */
  uint16_t weight[52];
  int8_t parent[52];
  uint8_t alive[52];
  uint8_t n = 0;
  uint16_t freq[26];
  memset(freq, 0, sizeof freq);
  for (const char* p = poem; pgm_read_byte(p); p++) {
    char ch = (char)(pgm_read_byte(p) | 0x20);
    if (ch >= 'a' && ch <= 'z') freq[ch - 'a']++;
  }
  uint8_t symbol_of[26];
  for (uint8_t i = 0; i < 26; i++)
    if (freq[i]) {
      /* Letters that do not occur get no leaf, so symbol_of is needed to get from a leaf back to
         its letter. */
      symbol_of[n] = i;
      weight[n] = freq[i];
      parent[n] = -1;
      alive[n++] = 1;
    }
  uint8_t leaves = n;
  for (;;) {
    int8_t a = -1, b = -1;
    for (uint8_t i = 0; i < n; i++) {
      if (!alive[i]) continue;
      /* One pass finds the lightest live node a and the second lightest b: a new minimum pushes
         the old one down to b. Weights 5, 3, 4 give a = 0, then a = 1 with b = 0, then b = 2. */
      if (a < 0 || weight[i] < weight[a]) {
        b = a;
        a = i;
      } else if (b < 0 || weight[i] < weight[b]) {
        b = i;
      }
    }
    /* With no second node left, the one still alive is the root and the tree is complete. */
    if (b < 0) break;
    weight[n] = weight[a] + weight[b];
    parent[n] = -1;
    alive[n] = 1;
    alive[a] = alive[b] = 0;
    /* Both children get the index of the new node, and only then does n move on, so the lines
       above must use n before this one. */
    parent[a] = parent[b] = n++;
  }
  uint32_t bits = 0;
  for (uint8_t i = 0; i < leaves; i++) {
    uint8_t len = 0;
    /* The number of steps up to the root is the code length of the letter. Times its frequency, it
       gives the bits that letter takes in the coded text. */
    for (int8_t k = i; parent[k] >= 0; k = parent[k]) len++;
    bits += (uint32_t)len * freq[symbol_of[i]];
    if (i < 6) {
      uart_putc('a' + symbol_of[i]);
      uart_puts(" bits ");
      uart_putu(len);
      uart_putc('\n');
    }
  }
  report("huffman letters", leaves);
  report("huffman total bits", bits);
}

int main(void) {
  /* The tests write their results straight to the UART, so it is set up before anything else runs. */
  uart_init();
  uart_puts("bigsuite\n");
  test_sha();
  test_xtea();
  test_base64();
  test_vm();
  test_bignum();
  test_life();
  test_maze();
  test_calendar();
  test_float();
  test_text();
  test_lz();
  test_fft();
  test_json();
  test_huffman();
  render("SKARN");
  halt();
}
