NOTE: AVR Code addresses are word addresses
All other addresses (including ones in FLASH) are byte addresses

Area                               Addr   Size   Decimal Bytes (Attributes)
--------------------------------   ----   ----   ------- ----- ------------
                            text   0000   001C =     28. bytes (rel,con,rom)

       Addr  Global Symbol
      -----  --------------------------------
       0000  main
       0008  bar
       000A  foo
       000C  foo_helper
       000D  baz
       000E  __text_end

Files Linked      [ module(s) ]

main.o	[ main.c ]
<library>	[ bar.c, foo.c, baz.c ]

