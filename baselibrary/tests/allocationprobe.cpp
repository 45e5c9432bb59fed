// Without the address sanitizer, the test program sees its allocations by
// defining the malloc family itself: the dynamic linker binds every caller
// (the C++ runtime, Qt, the suite's libraries) to these, and each hands the
// request on to the C library's allocator after telling the probe its size.
// free() stays the C library's own, which releases what its allocator made.
#include "baselibrary/tests/allocationprobe.h"

#ifndef QUARN_TEST_ASAN

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include <malloc.h>

extern "C" {

void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);

void* malloc(std::size_t size) noexcept
{
    QuarnTest::AllocationProbe::onMalloc(nullptr, size);
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept
{
    std::size_t total = 0;
    if (!__builtin_mul_overflow(count, size, &total))
        QuarnTest::AllocationProbe::onMalloc(nullptr, total);
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size) noexcept
{
    QuarnTest::AllocationProbe::onMalloc(nullptr, size);
    return __libc_realloc(pointer, size);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept
{
    QuarnTest::AllocationProbe::onMalloc(nullptr, size);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    QuarnTest::AllocationProbe::onMalloc(nullptr, size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) noexcept
{
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    QuarnTest::AllocationProbe::onMalloc(nullptr, size);
    void* const pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr)
        return ENOMEM;
    *result = pointer;
    return 0;
}

} // extern "C"

#endif
