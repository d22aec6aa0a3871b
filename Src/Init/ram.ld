/* Image for a loader that puts it in SDRAM and jumps to its entry.
 *
 * Everything lies in SDRAM from 0x30000000. The start-up section "Init"
 * comes after the other code, so the entry point is not the image's first
 * address; the hardware vectors at 0 belong to the loader, which must hand
 * each exception to its IsrTable slot. The read-write data follow the
 * read-only region directly (Image$$RO$$Limit == Image$$RW$$Base): nothing
 * is copied. The zero-initialised data occupy no space in the image (no
 * program header): the start-up code clears them.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(__ENTRY)

MEMORY
{
    SDRAM (rwx) : ORIGIN = 0x30000000, LENGTH = 16M  /* up to the SDRAM test block */
}

PHDRS
{
    image PT_LOAD;  /* code, constants and read-write data */
}

SECTIONS
{
    .text : {
        KEEP(:*(.text .text.*))     /* every firmware function, called here or not */
        *(.text .text.*)            /* what the firmware uses of the C libraries */
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
        KEEP(*(Init))               /* start-up and vector table */
    } > SDRAM :image

    .rodata : ALIGN(4) {
        *(.rodata .rodata.*)
        __ctors_start = .;
        KEEP(*(.init_array .init_array.* .ctors .ctors.*))
        __ctors_end = .;
    } > SDRAM :image

    .ARM.exidx : ALIGN(4) {
        *(.ARM.exidx .ARM.exidx.*)
    } > SDRAM :image
    . = ALIGN(4);
    "Image$$RO$$Limit" = .;

    .data : ALIGN(4) {
        "Image$$RW$$Base" = .;
        *(.data .data.*)
        . = ALIGN(8);
        "Image$$ZI$$Base" = .;
    } > SDRAM :image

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
    ASSERT("Image$$RO$$Limit" == "Image$$RW$$Base", "read-write data not right after the read-only region")
    ASSERT(ADDR(.bss) == "Image$$ZI$$Base", "gap between read-write and zero-initialised data")
    ASSERT(__ENTRY != ORIGIN(SDRAM), "the start-up section must follow other code")
}
