; Calls needed_func, which only the unconvertible member of bad.a defines.
        .global start
        .text
start:
        rcall   needed_func
