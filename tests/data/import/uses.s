; Needs `array` from a library module (negate.o inside mixed.a).
        .text
        .global start
start:
        ldi     r24, lo8(array)
        ldi     r25, hi8(array)
        rjmp    main
