/* The test device image on MPS2 AN385. Code runs from the first SSRAM at 0
   (QEMU loads the ELF there); data lives in the SSRAM at 0x20000000, but
   only as much of it as a small board has, so the image is known to fit
   one with 16 KB of RAM. */
HEAP_SIZE = DEFINED(HEAP_SIZE) ? HEAP_SIZE : 1K;
STACK_SIZE = DEFINED(STACK_SIZE) ? STACK_SIZE : 3K;

MEMORY
{
  CODE (rx) : ORIGIN = 0x00000000, LENGTH = 256K
  RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 16K
}

ENTRY(resetHandler)

SECTIONS
{
  .text :
  {
    KEEP(*(.vectors))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > CODE

  .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > CODE

  .init_array :
  {
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > CODE

  .data :
  {
    . = ALIGN(4);
    __data_start = .;
    *(.data .data.*)
    . = ALIGN(4);
  } > RAM AT > CODE
  __data_load = LOADADDR(.data);

  /* Thread-local data (picolibc's errno): one block for the one thread,
     copied with .data and zeroed with .bss. */
  .tdata : ALIGN(8)
  {
    __tls_base = .;
    *(.tdata .tdata.*)
    . = ALIGN(4);
    __data_end = .;
  } > RAM AT > CODE
  .tbss (NOLOAD) :
  {
    __bss_start = .;
    *(.tbss .tbss.* .tcommon)
    . = ALIGN(4);
  } > RAM
  .tbss_space (NOLOAD) : { . = ADDR(.tbss) + SIZEOF(.tbss); } > RAM
  __arm32_tls_tcb_offset = MAX(8, MAX(ALIGNOF(.tdata), ALIGNOF(.tbss)));

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > RAM

  .heap (NOLOAD) :
  {
    . = ALIGN(8);
    __heap_start = .;
    . += HEAP_SIZE;
    __heap_end = .;
  } > RAM

  .stack (NOLOAD) :
  {
    . = ALIGN(8);
    __stack_limit = .;
    . += STACK_SIZE;
    . = ALIGN(8);
    __stack_top = .;
  } > RAM

}
