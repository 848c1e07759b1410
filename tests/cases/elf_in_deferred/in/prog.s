; Calls foo, which shadow.a defines.
	.text
	.global main
main:
	call foo
	ret
