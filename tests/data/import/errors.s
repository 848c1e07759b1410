; Each block assembles into one object that skarn-import must refuse.
#if defined(HH8)
        ldi     r24, hh8(faraway)
#elif defined(PMHH8)
        ldi     r30, pm_hh8(faraway)
#elif defined(PMODD)
        ldi     r30, pm_lo8(faraway+1)
#elif defined(BRANCH)
        brne    faraway
#elif defined(INIT)
        .section .init4,"ax",@progbits
        nop
#endif
