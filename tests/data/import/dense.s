; Relocated fields packed at odd and even offsets, so that T records must end
; early to keep every field whole.
        .data
        .rept   9
        .byte   0x11
        .word   ext_word
        .byte   ext_byte
        .word   ext_word+1
        .endr
; An odd-sized code section: the next one must still start on a word.
        .section .text.odd,"ax",@progbits
        .byte   1
        .section .text.next,"ax",@progbits
        .global after_odd
after_odd:
        ret
