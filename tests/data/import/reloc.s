; One of every relocation skarn-import translates, and the section kinds.
        .global entry, table, counter, ABSVAL
        .set    ABSVAL, 0x1234
        .set    LOCALABS, 0x0456
        .text
entry:
        ldi     r24, lo8(extern_data+3)
        ldi     r25, hi8(extern_data+3)
        subi    r28, lo8(-(table+2))
        sbci    r29, hi8(-(table+2))
        call    extern_func
        jmp     local
        rjmp    extern_func
        rcall   local
        brne    entry
        ldi     r26, lo8(LOCALABS)
        ldi     r27, hi8(LOCALABS)
local:
        lds     r24, counter
        ret
        .data
table:
        .word   local
        .word   pm(local)
        .word   extern_data
        .byte   extern_byte
        .byte   0x5A
        .section .progmem.data,"a",@progbits
message:
        .asciz  "hi"
        .section .bss
counter:
        .skip   3
        .section .eeprom,"aw",@progbits
        .byte   1, 2, 3
