/* Fixed-point Q16.16 arithmetic (multiply, divide, square root, CORDIC sine
 * and cosine) checked against avr-libc's libm in single precision. */
#include <math.h>

#include "uart.h"

/* Does arithmetic on numbers held as 32-bit integers with 16 fraction bits, and prints the results
   through put_fix. main multiplies, divides and takes a root, then compares the CORDIC sine with
   sinf every 15 degrees and keeps the largest difference. The rest prints libm results through
   put_float, rounded to four decimals. */
typedef int32_t fix16;
#define FIX_ONE 65536L

static fix16 fix_mul(fix16 a, fix16 b) {
  /* 16.16 x 16.16 without 64-bit arithmetic: split into halves. */
  int32_t ah = a >> 16, bh = b >> 16;
  uint32_t al = a & 0xFFFF, bl = b & 0xFFFF;
  /* Only the upper halves carry a sign; the lower ones are unsigned fractions. For 3.25 * -1.5 the
     halves are 3, 16384 and -2, 32768, and the sum is -393216 + 98304 - 32768 + 8192 = -319488, or
     -4.875. */
  return ah * bh * FIX_ONE + ah * (int32_t)bl + (int32_t)al * bh + (int32_t)((al * bl) >> 16);
}

static fix16 fix_div(fix16 a, fix16 b) {
  uint8_t neg = (a < 0) != (b < 0);
  uint32_t ua = a < 0 ? -a : a, ub = b < 0 ? -b : b, q = 0, r = 0;
  /* Long division of ua shifted left by 16, one bit a round; the last 16 rounds bring in zeros and
     yield the fraction. Working on magnitudes makes the result round toward zero. */
  for (int8_t bit = 47; bit >= 0; bit--) {
    r = r << 1 | (bit >= 16 ? (ua >> (bit - 16)) & 1 : 0);
    q <<= 1;
    if (r >= ub) {
      r -= ub;
      q |= 1;
    }
  }
  return neg ? -(fix16)q : (fix16)q;
}

static fix16 fix_sqrt(fix16 a) {
  uint32_t rem = 0, root = 0, v = (uint32_t)a;
  /* Each round takes two bits and yields one root bit. Sixteen rounds use up v and eight more
     bring in zeros, so the root is that of a * 65536: for 2.0 it is 92681, about 1.4142. */
  for (uint8_t i = 0; i < 24; i++) {
    rem = (rem << 2) | (v >> 30);
    v <<= 2;
    root <<= 1;
    uint32_t test = (root << 1) | 1;
    if (rem >= test) {
      rem -= test;
      root |= 1;
    }
  }
  return (fix16)root;
}

/* atan(2^-i) in Q16.16. */
static const fix16 cordic_angles[16] = {51472, 30386, 16055, 8150, 4091, 2047, 1024, 512,
                                        256,   128,   64,    32,   16,   8,    4,    2};

/* The table's angles add up to 114247, about 1.74 radians, so a larger angle cannot be turned to
   zero. */
static void fix_sincos(fix16 angle, fix16* s, fix16* c) {
  /* The 16 turns lengthen the vector by K, so starting at 1/K ends at length one. */
  fix16 x = 39797, y = 0; /* 1/K */
  for (uint8_t i = 0; i < 16; i++) {
    /* Both shifts are taken before x or y changes, since each update needs the other's old value. */
    fix16 dx = x >> i, dy = y >> i;
    if (angle >= 0) {
      x -= dy;
      y += dx;
      angle -= cordic_angles[i];
    } else {
      x += dy;
      y -= dx;
      angle += cordic_angles[i];
    }
  }
  *s = y;
  *c = x;
}

static void put_fix(fix16 v) {
  if (v < 0) {
    uart_putc('-');
    v = -v;
  }
  uart_putu((uint32_t)v >> 16);
  uart_putc('.');
  uint32_t frac = ((uint32_t)v & 0xFFFF) * 10000ul / 65536ul;
  /* Dividing by a fixed 1000 first keeps leading zeros in the fraction. */
  for (uint32_t d = 1000; d; d /= 10) uart_putc('0' + frac / d % 10);
}

static void put_float(const char* name, float f) {
  uart_puts(name);
  uart_putc('=');
  int32_t scaled = lroundf(f * 10000.0f);
  if (scaled < 0) {
    uart_putc('-');
    scaled = -scaled;
  }
  uart_putu(scaled / 10000);
  uart_putc('.');
  for (int32_t d = 1000; d; d /= 10) uart_putc('0' + scaled / d % 10);
  uart_putc('\n');
}

int main(void) {
  uart_init();
  uart_puts("fixmath\n");
  fix16 a = 3 * FIX_ONE + FIX_ONE / 4, b = -(FIX_ONE + FIX_ONE / 2);
  uart_puts("mul ");
  put_fix(fix_mul(a, b));
  uart_puts("\ndiv ");
  put_fix(fix_div(a, b));
  uart_puts("\nsqrt2 ");
  put_fix(fix_sqrt(2 * FIX_ONE));
  uart_putc('\n');
  int32_t worst = 0;
  for (int16_t deg = -90; deg <= 90; deg += 15) {
    fix16 s, c;
    /* The cast is needed with a 16-bit int: 30 * 1144 is already 34320. */
    fix_sincos((fix16)((int32_t)deg * 1144), &s, &c); /* pi/180 in Q16.16 */
    float fs = sinf(deg * (float)M_PI / 180.0f);
    int32_t err = s - (int32_t)lroundf(fs * 65536.0f);
    if (err < 0) err = -err;
    if (err > worst) worst = err;
    uart_puti(deg);
    uart_puts(" sin ");
    put_fix(s);
    uart_puts(" cos ");
    put_fix(c);
    uart_putc('\n');
  }
  report("cordic worst error", worst);
  put_float("exp(1)", expf(1.0f));
  put_float("log(10)", logf(10.0f));
  put_float("pow(2,0.5)", powf(2.0f, 0.5f));
  put_float("atan2(1,2)", atan2f(1.0f, 2.0f));
  put_float("sqrt(3)", sqrtf(3.0f));
  put_float("tanh(0.5)", tanhf(0.5f));
  put_float("fmod(10,3)", fmodf(10.0f, 3.0f));
  put_float("hypot(3,4)", hypotf(3.0f, 4.0f));
  float sum = 0;
  for (uint16_t k = 1; k <= 200; k++) sum += 1.0f / ((float)k * k);
  put_float("basel", sum);
  put_float("pi estimate", sqrtf(6.0f * sum));
  halt();
}
