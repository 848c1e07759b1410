NOTE: AVR Code addresses are word addresses
All other addresses (including ones in FLASH) are byte addresses

Area                               Addr   Size   Decimal Bytes (Attributes)
--------------------------------   ----   ----   ------- ----- ------------
                            text   0000   0010 =     16. bytes (rel,con,rom)

       Addr  Global Symbol
      -----  --------------------------------
       0000  main
       0008  __text_end

Area                               Addr   Size   Decimal Bytes (Attributes)
--------------------------------   ----   ----   ------- ----- ------------
                             bss   0080   0004 =      4. bytes (rel,con,ram)

       Addr  Global Symbol
      -----  --------------------------------
       0080  flag
       0082  limit
       0084  __bss_end

Area                               Addr   Size   Decimal Bytes (Attributes)
--------------------------------   ----   ----   ------- ----- ------------
                            page   0200   0008 =      8. bytes (rel,con,pag,rom)

       Addr  Global Symbol
      -----  --------------------------------
       0208  __page_end

Files Linked      [ module(s) ]

main.o	[ main.c ]

User Global Definitions

key = 0x55
next = 0x56

User Base Address Definitions

bss = 0x80
nowhere:0x300 .0x400
page = 0x200

