NOTE: AVR Code addresses are word addresses
All other addresses (including ones in FLASH) are byte addresses

Area                               Addr   Size   Decimal Bytes (Attributes)
--------------------------------   ----   ----   ------- ----- ------------
                          vector   0000   0004 =      4. bytes (rel,con,rom)

       Addr  Global Symbol
      -----  --------------------------------
       0000  __vectors
       0004  __vector_end

Area                               Addr   Size   Decimal Bytes (Attributes)
--------------------------------   ----   ----   ------- ----- ------------
                            text   0004   003D =     61. bytes (rel,con,rom)

       Addr  Global Symbol
      -----  --------------------------------
       0002  __start
       0005  main
       000E  loop
       0019  util
       001B  lib_function_number_1
       001C  lib_function_number_2
       001D  lib_function_number_3
       001E  lib_function_number_4
       001F  lib_function_number_5
       0020  __text_end

Area                               Addr   Size   Decimal Bytes (Attributes)
--------------------------------   ----   ----   ------- ----- ------------
                             bss   0060   0010 =     16. bytes (rel,con,ram)

       Addr  Global Symbol
      -----  --------------------------------
       0060  buffer
       0064  counter
       0070  __bss_end

Area                               Addr   Size   Decimal Bytes (Attributes)
--------------------------------   ----   ----   ------- ----- ------------
                            page   0100   0040 =     64. bytes (rel,con,pag,rom)

       Addr  Global Symbol
      -----  --------------------------------
       0100  table
       0140  __page_end

Area                               Addr   Size   Decimal Bytes (Attributes)
--------------------------------   ----   ----   ------- ----- ------------
                            port   0038   0002 =      2. bytes (abs,ovr,rom)

       Addr  Global Symbol
      -----  --------------------------------
       0038  PORTB

Area                               Addr   Size   Decimal Bytes (Attributes)
--------------------------------   ----   ----   ------- ----- ------------
                            abs0   0000   0000 =      0. bytes (abs,ovr,rom)

Area                               Addr   Size   Decimal Bytes (Attributes)
--------------------------------   ----   ----   ------- ----- ------------
                             ovl   0140   0009 =      9. bytes (rel,ovr,ram)

       Addr  Global Symbol
      -----  --------------------------------
       0140  ovl_main
       0142  ovl_util
       0149  __ovl_end

Files Linked      [ module(s) ]

crt.o	[ crt.s ]
main.o	[ main.c ]
util.o	[ util.c ]
<library>	[ lib_module_number_1.c, lib_module_number_2.c, lib_module_number_3.c, lib_module_number_4.c ]
[ lib_module_number_5.c ]

User Base Address Definitions

bss = 0x60
page = 0x100
port = 0x38

