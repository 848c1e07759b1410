NOTE: AVR Code addresses are word addresses
All other addresses (including ones in FLASH) are byte addresses

Area                               Addr   Size   Decimal Bytes (Attributes)
--------------------------------   ----   ----   ------- ----- ------------
                            text   0000   001E =     30. bytes (rel,con,rom)

       Addr  Global Symbol
      -----  --------------------------------
       0000  __start
       0002  main
       000A  sqrt
       000B  strcpy
       000F  __text_end

Files Linked      [ module(s) ]

../lib/crtAVR.o	[ crt.s ]
main.o	[ main.c ]
<library>	[ sqrt.c, local_strcpy.c ]

