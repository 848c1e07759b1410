; Tentative definitions (what `int x;` gives under -fcommon, and how the C
; library defines errno and its streams) after a bss variable of the module:
; each becomes a bss variable of its own, aligned as the symbol asks.
        .global flag
        .section .bss
flag:   .skip   1
        .comm   buffer, 10, 1
        .comm   counter, 4, 2
