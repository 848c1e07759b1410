; Default handler of one interrupt vector of the ATmega328P, assembled once
; per vector number (VECTOR = 1 to 25) into its own module of libcAVR.a. The
; startup object's vector table jumps to __vector_<n>: a program that defines
; the handler itself (ISR() in C) keeps this module out of the link, since an
; object file's definition comes before any library module's; every other
; vector stops the program.
#define CAT(a, b) a##b
#define NAME(n) CAT(__vector_, n)

        .text
        .global NAME(VECTOR)
NAME(VECTOR):
        jmp     __bad_interrupt
