; Copies the initial values of data from flash (idata) to RAM; linked only
; when some module references __do_copy_data (start.S tells the order).
; idata and data have the same size and the same module order, so copying
; backwards from both ends needs no idata start address. idata lies below
; the program text, but behind the program-memory constants, which can take
; it past the first 64 KB of flash that LPM reaches: a device with more flash
; reads it with ELPM, bit 16 of the address in RAMPZ. That bit is the top bit
; of the word address pm_hi8 gives (an idata ending past 128 KB does not link).
#include <avr/io.h>

        .text
        .global __do_copy_data
__do_copy_data:
        ldi     r17, hi8(__data_start)
        ldi     r26, lo8(__data_end)
        ldi     r27, hi8(__data_end)
        ldi     r30, lo8(__idata_end)
        ldi     r31, hi8(__idata_end)
#ifdef __AVR_HAVE_ELPM__
        ldi     r16, pm_hi8(__idata_end)
        lsl     r16
        clr     r16
        rol     r16
        rjmp    2f
1:      subi    r30, 1
        sbci    r31, 0
        sbci    r16, 0
        out     _SFR_IO_ADDR(RAMPZ), r16
        elpm    r0, Z
        st      -X, r0
2:      cpi     r26, lo8(__data_start)
        cpc     r27, r17
        brne    1b
        out     _SFR_IO_ADDR(RAMPZ), r1
#else
        rjmp    2f
1:      sbiw    r30, 1
        lpm     r0, Z
        st      -X, r0
2:      cpi     r26, lo8(__data_start)
        cpc     r27, r17
        brne    1b
#endif
