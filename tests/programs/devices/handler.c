/* One interrupt handler: every other vector of the table must lead to
 * __bad_interrupt, this one to the handler. */
#include <avr/interrupt.h>
#include <avr/io.h>

volatile unsigned char ticks;

ISR(TIMER0_OVF_vect) {
  ticks++;
}

int main(void) {
  sei();
  while (ticks < 3) {
  }
  return 0;
}
