/* Stellaris LM3S6965: 256 KB of flash at 0, 64 KB of SRAM, of which the
   image takes only 16 KB so that it is known to fit a smaller part. */
MEMORY
{
  FLASH (rx) : ORIGIN = 0x00000000, LENGTH = 256K
  RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 16K
}
INCLUDE sections.ld
