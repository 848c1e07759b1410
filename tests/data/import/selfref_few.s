; The same with a few definitions: the heap's start referenced before the
; end of bss is defined.
.text
.global __bss_end
rcall __heap_start
__bss_end: nop
rcall other
.global few
few: nop
