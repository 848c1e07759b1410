; Boot code linked ahead of prog.o: its vector and its label lie in the text
; area but below __text_start, outside the text the compressor works on.
        .section .vectors,"ax",@progbits
        jmp     boot
        ; declares the literal area right after the vectors, where -b puts it
        .section .func_lit,"a",@progbits
        .text
        .global boot
boot:
        cli
        jmp     __start
