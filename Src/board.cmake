# add_board_program(NAME SOURCES file... [LAYOUT rom|ram])
#
# A program for the board: the given sources with the board's start-up code,
# exception vectoring and board-support library (Src/Init, headers in
# Src/Inc), linked with the layout's script from Src/Init:
#   rom  boots from NOR flash (vectors at 0), data in SDRAM (the default)
#   ram  the whole image in SDRAM at 0x30000000, for a loader to start
# Produces NAME.elf, NAME.bin (raw bytes from the first load address, what
# is written to flash or loaded) and NAME.map in CMAKE_BINARY_DIR, and
# prints the size report. The program's entry is `void xmain(void)` (with C
# linkage), which the start-up code jumps to once the clocks, SDRAM, stacks
# and data are set up; it must never return.
#
# Configure with -DCMAKE_TOOLCHAIN_FILE=<repo>/cmake/arm-none-eabi.cmake.
include_guard(GLOBAL)

set(S3C2440_BOARD_DIR ${CMAKE_CURRENT_LIST_DIR})

# The start-up code first: it holds the vector table, which the rom layout
# puts at address 0.
set(S3C2440_BOARD_SOURCES
  ${S3C2440_BOARD_DIR}/Init/2440init.S
  ${S3C2440_BOARD_DIR}/Init/2440slib.S
  ${S3C2440_BOARD_DIR}/Init/2440lib.cpp)

# A board image has one configuration: these flags hold whatever
# CMAKE_BUILD_TYPE says.
foreach(lang C CXX ASM)
  foreach(config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
    set(CMAKE_${lang}_FLAGS_${config} "")
  endforeach()
endforeach()

function(add_board_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LAYOUT" "SOURCES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "add_board_program(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "add_board_program(${name}): no SOURCES")
  endif()
  if(NOT arg_LAYOUT)
    set(arg_LAYOUT rom)
  endif()
  if(NOT arg_LAYOUT MATCHES "^(rom|ram)$")
    message(FATAL_ERROR "add_board_program(${name}): LAYOUT is rom or ram, not '${arg_LAYOUT}'")
  endif()
  set(ld_script ${S3C2440_BOARD_DIR}/Init/${arg_LAYOUT}.ld)
  add_executable(${name} ${S3C2440_BOARD_SOURCES} ${arg_SOURCES})
  target_include_directories(${name} PRIVATE ${S3C2440_BOARD_DIR}/Inc)
  target_compile_features(${name} PRIVATE cxx_std_17)
  target_compile_options(${name} PRIVATE
    -O2 -g -Wall -Wextra
    -ffunction-sections -fdata-sections
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>
    $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>
    $<$<COMPILE_LANGUAGE:CXX>:-fno-threadsafe-statics>
    $<$<COMPILE_LANGUAGE:CXX>:-fno-use-cxa-atexit>)
  set_target_properties(${name} PROPERTIES
    SUFFIX .elf
    CXX_EXTENSIONS OFF
    LINKER_LANGUAGE C  # the C driver: no C++ runtime library (no exceptions, RTTI, new)
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
    LINK_DEPENDS ${ld_script})
  target_link_options(${name} PRIVATE
    -T ${ld_script}
    -Wl,--gc-sections
    -Wl,-Map=${CMAKE_BINARY_DIR}/${name}.map)
  target_link_libraries(${name} PRIVATE gcc)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}> ${CMAKE_BINARY_DIR}/${name}.bin
    COMMAND ${CMAKE_SIZE} $<TARGET_FILE:${name}>
    BYPRODUCTS ${CMAKE_BINARY_DIR}/${name}.bin ${CMAKE_BINARY_DIR}/${name}.map
    VERBATIM)
endfunction()
