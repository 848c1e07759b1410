; Copies the initial values of data from flash (idata) to RAM; linked only
; when some module references __do_copy_data (start.S tells the order).
; idata follows lit directly (only text starts on a rounded address), so it
; starts at __lit_end. A device with more than 64 KB of flash reads it with
; ELPM, RAMPZ holding bit 16 of the address: bit 7 of the high byte of its
; word address (pm_hi8), since skarn has no third-byte immediates.
#include <avr/io.h>

        .text
        .global __do_copy_data
__do_copy_data:
        ldi     r17, hi8(__data_end)
        ldi     r26, lo8(__data_start)
        ldi     r27, hi8(__data_start)
        ldi     r30, lo8(__lit_end)
        ldi     r31, hi8(__lit_end)
#ifdef __AVR_HAVE_ELPM__
        ldi     r16, pm_hi8(__lit_end)
        lsl     r16
        clr     r16
        rol     r16
        out     _SFR_IO_ADDR(RAMPZ), r16
#endif
        rjmp    2f
#ifdef __AVR_HAVE_ELPM__
1:      elpm    r0, Z+
#else
1:      lpm     r0, Z+
#endif
        st      X+, r0
2:      cpi     r26, lo8(__data_end)
        cpc     r27, r17
        brne    1b
