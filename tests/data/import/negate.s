; SUBI/SBCI adding an array's address to a register pair, the compiler's
; way of indexing: the linker stores the negated address.
        .global main, array
        .text
main:
        subi    r28, lo8(-(array+1))
        sbci    r29, hi8(-(array+1))
        ldi     r30, lo8(-(array))
        ldi     r31, hi8(-(array))
        ret
        .section .bss
array:
        .skip   0x23
