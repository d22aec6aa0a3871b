// Basic types of the firmware: fixed-width integers under short names.
#ifndef DEF_H
#define DEF_H

#ifndef __ASSEMBLER__
#include <stdint.h>

typedef uint32_t U32;
typedef int32_t  S32;
typedef uint16_t U16;
typedef int16_t  S16;
typedef uint8_t  U8;
typedef int8_t   S8;

#define TRUE  1
#define FALSE 0
#endif

#endif
