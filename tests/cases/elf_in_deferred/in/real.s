; The foo that a link takes.
	.text
	.global foo
foo:
	ret
