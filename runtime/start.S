; The start of the C run-time, reached from vector 0: r1 (the compiler's
; zero register) and SREG cleared, the stack at the top of RAM. The start-up
; members of libcAVR.a come first in the library and follow one another in
; this order, each falling through into the next one the link takes:
;   start.S      (always, through __start)
;   copy_data.S  (when the program has initialised data: __do_copy_data)
;   clear_bss.S  (when the program has bss: __do_clear_bss)
;   call_main.S  (always, through __call_main named below)
;   vector.S     (the defaults of the vectors without a handler, no code)
;   stop.S       (always, through __stop_program named by call_main.S)
; A link copies the library members it needs in library order, so nothing
; else comes between them. The compiler references __do_copy_data and
; __do_clear_bss in every module that has data or bss, as avr-libc expects.
#include <avr/io.h>

        .text
        .global __start
        .global __call_main
__start:
        clr     r1
        out     _SFR_IO_ADDR(SREG), r1
        ldi     r28, lo8(RAMEND)
        ldi     r29, hi8(RAMEND)
        out     _SFR_IO_ADDR(SPH), r29
        out     _SFR_IO_ADDR(SPL), r28
