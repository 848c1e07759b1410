; Interrupts off and sleep: the processor stops for good (a simulator ends
; the run here). This is where main returns to, what exit() does, and, as
; __bad_interrupt, where every vector without a handler of the program leads
; (vector.S). A handler for all of those (ISR(BADISR_vect) in C, which
; defines __vector_default) is not supported: this member defines the name
; as well, so that such a program fails to link ("multiple define") instead
; of losing its handler without a word.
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
        .global __vector_default
exit:
_exit:
__stop_program:
__bad_interrupt:
__vector_default:
        cli
        ldi     r24, _BV(SE)
        out     _SFR_IO_ADDR(SLEEP_CONTROL), r24
        sleep
        rjmp    __stop_program
