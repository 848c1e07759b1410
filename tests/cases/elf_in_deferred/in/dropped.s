; Defines foo in a section that is not loaded: its symbol table says foo,
; its converted module does not define it.
	.section .note.foo,"",@progbits
	.global foo
foo:
	.byte 1
	.text
	.global unused
unused:
	ret
