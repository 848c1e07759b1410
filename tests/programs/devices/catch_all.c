/* A handler for every vector without one of its own, which the runtime does
 * not support: the link must fail rather than drop it. */
#include <avr/interrupt.h>

volatile unsigned char caught;

ISR(BADISR_vect) {
  caught = 1;
}

int main(void) {
  sei();
  return caught;
}
