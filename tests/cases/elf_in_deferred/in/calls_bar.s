; Calls bar, which failing.a defines.
	.text
	.global main
main:
	call bar
	ret
