; Copies the initial values of data from flash (idata) to RAM; linked only
; when some module references __do_copy_data (start.S tells the order).
; idata and data have the same size and the same module order, so copying
; backwards from both ends needs no idata start address. idata lies below
; the program text, within the first 64 KB of flash, which LPM reaches.
        .text
        .global __do_copy_data
__do_copy_data:
        ldi     r17, hi8(__data_start)
        ldi     r26, lo8(__data_end)
        ldi     r27, hi8(__data_end)
        ldi     r30, lo8(__idata_end)
        ldi     r31, hi8(__idata_end)
        rjmp    2f
1:      sbiw    r30, 1
        lpm     r0, Z
        st      -X, r0
2:      cpi     r26, lo8(__data_start)
        cpc     r27, r17
        brne    1b
