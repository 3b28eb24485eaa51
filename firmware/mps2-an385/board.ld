/* MPS2 with the AN385 image. Code runs from the first SSRAM at 0 (QEMU
   loads the ELF there); data lives in the SSRAM at 0x20000000, but only as
   much of it as a small board has, so the image is known to fit one with
   16 KB of RAM. */
MEMORY
{
  FLASH (rx) : ORIGIN = 0x00000000, LENGTH = 256K
  RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 16K
}
INCLUDE sections.ld
