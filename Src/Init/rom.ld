/* Boot image for NOR flash.
 *
 * The start-up section "Init" sits at address 0, where the processor takes
 * its exception vectors. Code and constants stay in flash (2 MiB at 0); the
 * read-write and zero-initialised data run in SDRAM from 0x30000000. The
 * initial values of the read-write data are stored in flash right after the
 * read-only region, at Image$$RO$$Limit, and the start-up code copies them
 * to Image$$RW$$Base. The zero-initialised data occupy no space in the image
 * (no program header): the start-up code clears them.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(__ENTRY)

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 2M   /* bank 0, NOR boot */
    SDRAM (rwx) : ORIGIN = 0x30000000, LENGTH = 16M  /* up to the SDRAM test block */
}

PHDRS
{
    ro PT_LOAD;     /* code and constants, in flash */
    rw PT_LOAD;     /* read-write data: runs in SDRAM, stored in flash */
}

SECTIONS
{
    .text : {
        KEEP(*(Init))               /* vector table at 0 */
        KEEP(:*(.text .text.*))     /* every firmware function, called here or not */
        *(.text .text.*)            /* what the firmware uses of the C libraries */
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    } > FLASH :ro

    .rodata : ALIGN(4) {
        *(.rodata .rodata.*)
        __ctors_start = .;
        KEEP(*(.init_array .init_array.* .ctors .ctors.*))
        __ctors_end = .;
    } > FLASH :ro

    .ARM.exidx : ALIGN(4) {
        *(.ARM.exidx .ARM.exidx.*)
    } > FLASH :ro
    . = ALIGN(4);

    .data : ALIGN(4) {
        "Image$$RW$$Base" = .;
        *(.data .data.*)
        . = ALIGN(8);
        "Image$$ZI$$Base" = .;
    } > SDRAM AT> FLASH :rw
    "Image$$RO$$Limit" = LOADADDR(.data);

    .bss (NOLOAD) : ALIGN(8) {
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        "Image$$ZI$$Limit" = .;
    } > SDRAM :NONE
    "Image$$RW$$Limit" = "Image$$ZI$$Limit";    /* heap starts here */

    ASSERT(__ctors_end == __ctors_start, "static constructors would never run")
    /* The C library's thread-local data (errno) would be reached through a
       thread pointer that nothing sets up: keep to functions that need none. */
    ASSERT(!DEFINED(__aeabi_read_tp), "a C library function with thread-local data (errno) is linked")
    ASSERT(ADDR(.bss) == "Image$$ZI$$Base", "gap between read-write and zero-initialised data")
    ASSERT(LOADADDR(.data) % 4 == 0, "read-write initial values not word aligned")
}
