; Relocated fields packed at odd and even offsets, so that T records must end
; early to keep every field whole.
        .data
        .rept   9
        .byte   0x11
        .word   ext_word
        .byte   ext_byte
        .word   ext_word+1
        .endr
