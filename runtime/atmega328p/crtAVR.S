; Startup object of skarn for the ATmega328P: the interrupt vector table, the
; C run-time set-up (r1 and SREG cleared, stack at the top of RAM, initialised
; data copied from flash, bss cleared), the call of main and the final stop.
; It declares every area in the order the link places them, so that `text` is
; the last area in flash; the device's memory bounds come from the "!b" lines
; that skarn-import writes into the converted object (runtime/CMakeLists.txt).

#define SREG 0x3f
#define SPH  0x3e
#define SPL  0x3d
#define SMCR 0x33
#define RAMEND 0x8ff

; 26 vectors of two words each; the first area at address 0. Vector n jumps
; to __vector_<n>, the program's handler or the default of libcAVR.a
; (vector.S).
        .section .vectors,"ax",@progbits
        .global __vectors
__vectors:
        jmp     __start
        .irp    n, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25
        jmp     __vector_\n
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
        .global __start
__text_start:
__start:
        clr     r1
        out     SREG, r1
        ldi     r28, lo8(RAMEND)
        ldi     r29, hi8(RAMEND)
        out     SPH, r29
        out     SPL, r28

; The compiler references these two names in every module that has data or
; bss; here they are the loops that do the work.
        .global __do_copy_data
__do_copy_data:
; idata and data have the same size and the same module order, so copying
; backwards from both ends needs no idata start address.
        ldi     r26, lo8(__data_end)
        ldi     r27, hi8(__data_end)
        ldi     r30, lo8(__idata_end)
        ldi     r31, hi8(__idata_end)
        ldi     r24, lo8(__data_start)
        ldi     r25, hi8(__data_start)
        rjmp    2f
1:      sbiw    r30, 1
        lpm     r0, Z
        st      -X, r0
2:      cp      r26, r24
        cpc     r27, r25
        brne    1b

        .global __do_clear_bss
__do_clear_bss:
        ldi     r26, lo8(__bss_start)
        ldi     r27, hi8(__bss_start)
        ldi     r24, lo8(__bss_end)
        ldi     r25, hi8(__bss_end)
        rjmp    2f
1:      st      X+, r1
2:      cp      r26, r24
        cpc     r27, r25
        brne    1b

        call    main

; Interrupts off and sleep: the processor stops for good (a simulator ends
; the run here).
        .global exit
        .global _exit
        .global __stop_program
exit:
_exit:
__stop_program:
        cli
        ldi     r24, 1
        out     SMCR, r24
        sleep
        rjmp    __stop_program

; An interrupt without a handler of the program stops it as well.
        .global __bad_interrupt
__bad_interrupt:
        rjmp    __stop_program
