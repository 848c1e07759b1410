; Clears bss; linked only when some module references __do_clear_bss
; (start.S tells the order).
        .text
        .global __do_clear_bss
__do_clear_bss:
        ldi     r18, hi8(__bss_end)
        ldi     r26, lo8(__bss_start)
        ldi     r27, hi8(__bss_start)
        rjmp    2f
1:      st      X+, r1
2:      cpi     r26, lo8(__bss_end)
        cpc     r27, r18
        brne    1b
