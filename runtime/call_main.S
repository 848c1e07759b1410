; The call of main, after the set-up members (start.S tells the order);
; when main returns, the stop code of stop.S follows.
        .text
        .global __call_main
        .global __stop_program
__call_main:
#ifdef __AVR_HAVE_JMP_CALL__
        call    main
#else
        rcall   main
#endif
