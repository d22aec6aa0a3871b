# Cross toolchain for the S3C2440 firmware: Debian's arm-none-eabi GCC and
# picolibc, code for the ARM920T core (ARMv4T) in ARM state. picolibc's
# default multilib is ARMv4T ARM code; its formatted printing has every C99
# conversion (floating point, %a, hh/ll/j/z/t), keeps no writable state and
# allocates nothing, so Uart_Printf may run in any mode at any time.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
find_program(CMAKE_OBJCOPY arm-none-eabi-objcopy REQUIRED)
find_program(CMAKE_SIZE arm-none-eabi-size REQUIRED)

# Bare metal: the compiler checks cannot link a program without start-up code.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_C_FLAGS_INIT "-mcpu=arm920t -marm --specs=picolibc.specs")
set(CMAKE_CXX_FLAGS_INIT "-mcpu=arm920t -marm --specs=picolibc.specs")
set(CMAKE_ASM_FLAGS_INIT "-mcpu=arm920t -marm --specs=picolibc.specs")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostartfiles")  # the compile flags above are on the link line too

# Headers and libraries come from the cross toolchain only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
