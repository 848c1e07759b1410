; Interrupts off and sleep: the processor stops for good (a simulator ends
; the run here). This is where main returns to, what exit() does, and, as
; __bad_interrupt, where every vector without a handler of the program leads
; (vector.S).
#include <avr/io.h>

#ifdef SMCR
#define SLEEP_CONTROL SMCR
#else
#define SLEEP_CONTROL MCUCR
#endif

        .text
        .global exit
        .global _exit
        .global __stop_program
        .global __bad_interrupt
exit:
_exit:
__stop_program:
__bad_interrupt:
        cli
        ldi     r24, _BV(SE)
        out     _SFR_IO_ADDR(SLEEP_CONTROL), r24
        sleep
        rjmp    __stop_program
