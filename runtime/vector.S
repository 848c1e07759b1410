; Default handler of one interrupt vector, assembled once per vector number
; (VECTOR = 1 to the device's last) into its own member of libcAVR.a. The
; startup object's vector table jumps to __vector_<n>: a program that defines
; the handler itself (ISR() in C) keeps this member out of the link, since an
; object file's definition comes before any library member's. The member has
; no code: the library holds these members between call_main.S and stop.S,
; and a link takes library members in library order, so every default lands
; at the address of the stop code that follows (__bad_interrupt), and an
; unhandled interrupt stops the program at the cost of its table entry alone.
#define CAT(a, b) a##b
#define NAME(n) CAT(__vector_, n)

        .text
        .global NAME(VECTOR)
NAME(VECTOR):
        .global __bad_interrupt
