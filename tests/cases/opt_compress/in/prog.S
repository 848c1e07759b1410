; Two one-word vectors, one function-label literal, and a text in which
; the same five instructions occur three times.
        .section .vectors,"ax",@progbits
        rjmp    __start
        rjmp    handler

        .section .func_lit,"a",@progbits
        .global __func_lit_start
__func_lit_start:
        .word   gs(handler)

        .text
        .global __text_start
__text_start:
__start:
        ldi     r16, 1
        ldi     r17, 2
        ldi     r18, 3
        ldi     r19, 4
        ldi     r20, 5
        rcall   work
        nop
        rjmp    __start
work:
        ldi     r16, 1
        ldi     r17, 2
        ldi     r18, 3
        ldi     r19, 4
        ldi     r20, 5
        breq    1f
        inc     r21
1:      ret
handler:
        ldi     r16, 1
        ldi     r17, 2
        ldi     r18, 3
        ldi     r19, 4
        ldi     r20, 5
        reti
