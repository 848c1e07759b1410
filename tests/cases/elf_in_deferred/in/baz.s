; Defines baz, likewise unconvertible: needed only through init.o's reference.
	.section .init5,"ax",@progbits
	.global baz
baz:
	ret
