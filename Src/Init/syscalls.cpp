// The C library's allocator asks for memory through _sbrk; the firmware gives
// it none (formatting into fixed buffers needs no heap), so the request is
// refused instead of growing into the stacks.
#include <errno.h>
#include <stddef.h>

extern "C" void *_sbrk(ptrdiff_t) {
    errno = ENOMEM;
    return reinterpret_cast<void *>(-1);
}
