/* The sections every board lays out alike, included by each board's
   script after its MEMORY (regions FLASH and RAM). The stack sits at the
   top of RAM with its guard at the bottom, aligned for an MPU region. */
HEAP_SIZE = DEFINED(HEAP_SIZE) ? HEAP_SIZE : 1K;
STACK_SIZE = DEFINED(STACK_SIZE) ? STACK_SIZE : 3K;

ENTRY(resetHandler)

SECTIONS
{
  .text :
  {
    __text_start = .;
    KEEP(*(.vectors))
    KEEP(*(.vectors.interrupts))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
    __text_end = .;
  } > FLASH

  .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > FLASH

  .init_array :
  {
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > FLASH

  .data :
  {
    . = ALIGN(4);
    __data_start = .;
    *(.data .data.*)
    . = ALIGN(4);
  } > RAM AT > FLASH
  __data_load = LOADADDR(.data);

  /* Thread-local data (picolibc's errno): one block for the one thread,
     copied with .data and zeroed with .bss. */
  .tdata : ALIGN(8)
  {
    __tls_base = .;
    *(.tdata .tdata.*)
    . = ALIGN(4);
    __data_end = .;
  } > RAM AT > FLASH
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

  /* Neither copied nor zeroed: what survives a reset (why it happened). */
  .noinit (NOLOAD) :
  {
    . = ALIGN(4);
    *(.noinit .noinit.*)
    . = ALIGN(4);
  } > RAM

  .heap (NOLOAD) :
  {
    . = ALIGN(8);
    __heap_start = .;
    . += HEAP_SIZE;
    __heap_end = .;
  } > RAM

  .stack (NOLOAD) : ALIGN(32)
  {
    __stack_limit = .;
    . += STACK_SIZE;
    . = ALIGN(8);
    __stack_top = .;
  } > RAM
}
