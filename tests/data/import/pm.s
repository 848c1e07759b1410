; Word addresses of code in immediates: pm() and gs() as ICALL and pushed
; return addresses want them, also negated, and of a local label.
        .global main, func
        .text
main:
        ldi     r30, pm_lo8(func)
        ldi     r31, pm_hi8(func)
        ldi     r24, lo8(gs(func))
        ldi     r25, hi8(gs(func))
        subi    r26, pm_lo8(-(func))
        sbci    r27, pm_hi8(-(func))
        ldi     r22, pm_lo8(1f)
        ldi     r23, pm_hi8(1f)
1:      icall
        ret
        .section .text.f,"ax",@progbits
        nop
func:
        ret
