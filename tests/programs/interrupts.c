/* Interrupt handlers: Timer0 overflow and Timer1 compare-match A count to a
 * limit and then switch themselves off; an unused vector keeps its default.
 * The handlers are found through the vector table of the startup object. */
#include <avr/interrupt.h>

#include "uart.h"

static volatile uint16_t timer0_ticks, timer1_ticks;
static volatile uint8_t done;

ISR(TIMER0_OVF_vect) {
  if (++timer0_ticks == 100) {
    TIMSK0 = 0;
    done |= 1;
  }
}

ISR(TIMER1_COMPA_vect) {
  if (++timer1_ticks == 12) {
    TIMSK1 = 0;
    done |= 2;
  }
}

int main(void) {
  uart_init();
  uart_puts("interrupts\n");
  TCCR0B = 1 << CS01; /* timer0 at clk/8 */
  TIMSK0 = 1 << TOIE0;
  OCR1A = 4000; /* timer1 in CTC mode at clk/8 */
  TCCR1B = 1 << WGM12 | 1 << CS11;
  TIMSK1 = 1 << OCIE1A;
  sei();
  uint32_t spins = 0;
  while (done != 3) spins++;
  cli();
  report("timer0 ticks", timer0_ticks);
  report("timer1 ticks", timer1_ticks);
  report("waited", spins > 1000);
  halt();
}
