; Startup object of skarn: the interrupt vector table and the declaration of
; every area in the order the link places them, so that `text` is the last
; area in flash. The start-up code itself is made of library members of
; libcAVR.a (start.S and the files named there), so that the data-copy and
; bss-clear loops are linked only when the program has data or bss. The
; device's memory bounds come from the "!b" lines that skarn-import writes
; into the converted object (runtime/CMakeLists.txt). Assembled once per
; device (avr-gcc -mmcu=NAME), which gives the vector count and size.
#include <avr/io.h>

#ifdef __AVR_HAVE_JMP_CALL__
#define XJMP jmp
#define VECTOR_BYTES 4
#else
#define XJMP rjmp
#define VECTOR_BYTES 2
#endif

; Vector 0 starts the program; vector n jumps to __vector_<n>, the program's
; handler or the default of libcAVR.a (vector.S). The first area at address 0.
        .section .vectors,"ax",@progbits
        .global __vectors
__vectors:
        XJMP    __start
        .altmacro
        .macro  vector n
        XJMP    __vector_\n
        .endm
        .set    n, 1
        .rept   _VECTORS_SIZE / VECTOR_BYTES - 1
        vector  %n
        .set    n, n + 1
        .endr

; Function-label literals: none of our own, but the Code Compressor needs
; the area and its bounds.
        .section .func_lit,"a",@progbits
        .global __func_lit_start
__func_lit_start:

; Program-memory constants of other modules follow here.
        .section .progmem.crt,"a",@progbits

        .data
        .global __data_start
__data_start:

        .section .bss,"aw",@nobits
        .global __bss_start
__bss_start:

; The C library's heap grows from the end of bss (skarn-import reads its
; __heap_start as skarn's __bss_end) up to the stack: an end of 0 tells
; malloc to keep a margin below the stack pointer.
        .global __heap_end
        .set    __heap_end, 0

        .section .eeprom,"aw",@progbits

        .text
        .global __text_start
__text_start:
