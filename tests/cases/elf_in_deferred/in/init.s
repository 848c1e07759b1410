; Defines bar in code of a section that has no area, and references baz:
; it cannot be converted, so its frame defines bar and references nothing.
	.section .init4,"ax",@progbits
	.global bar
bar:
	call baz
	ret
