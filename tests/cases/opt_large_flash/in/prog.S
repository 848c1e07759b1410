; A 256 KB device (-bfunc_lit:...0x3FFFF): JMP/CALL are decoded with their
; 16-bit view of the target, and each target is asked about as a text symbol.
; Two-word JMP vectors, one function-label literal, and a text in which the
; same six instructions occur three times; calls to a global label and to a
; local one, a jump back to the start.
        .section .vectors,"ax",@progbits
        jmp     __start
        jmp     handler

        .section .func_lit,"a",@progbits
        .global __func_lit_start
__func_lit_start:
        .word   gs(handler)

        .text
        .global __text_start
__text_start:
        .global __start
__start:
        ldi     r16, 1
        ldi     r17, 2
        ldi     r18, 3
        ldi     r19, 4
        ldi     r20, 5
        ldi     r21, 6
        call    work
        call    helper
        jmp     __start
        .global work
work:
        ldi     r16, 1
        ldi     r17, 2
        ldi     r18, 3
        ldi     r19, 4
        ldi     r20, 5
        ldi     r21, 6
        ret
helper:
        inc     r22
        ret
        .global handler
handler:
        ldi     r16, 1
        ldi     r17, 2
        ldi     r18, 3
        ldi     r19, 4
        ldi     r20, 5
        ldi     r21, 6
        reti
