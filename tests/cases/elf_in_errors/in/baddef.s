; A library member skarn cannot convert (an hh8 relocation) that defines a
; symbol a program needs; assembled into baddef.o, archived as bad.a.
        .global needed_func
        .text
needed_func:
        ldi     r24, hh8(faraway)
        ret
