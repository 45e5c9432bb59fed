#ifndef QUARN_TESTS_ALLOCATIONPROBE_H
#define QUARN_TESTS_ALLOCATIONPROBE_H

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define QUARN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARN_TEST_ASAN 1
#endif
#endif

#ifdef QUARN_TEST_ASAN
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, std::size_t),
                                                         void (*freeHook)(const volatile void*));
#endif

namespace QuarnTest {

// The largest single heap allocation made while a probe is armed. Under the
// address sanitizer it is seen through the sanitizer's allocation hooks;
// without it, through the test program's own malloc family
// (allocationprobe.cpp), which hands every request on to the C library's
// allocator. Either way every build type checks the same thing.
class AllocationProbe {
public:
    AllocationProbe()
    {
        largest().store(0);
        armed().store(available());
    }
    ~AllocationProbe() { armed().store(false); }

    std::size_t largestAllocation() const { return largest().load(); }

    static bool available()
    {
#ifdef QUARN_TEST_ASAN
        static bool const installed = __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree) != 0;
        return installed;
#else
        return true;
#endif
    }

    // Called for every allocation the program makes.
    static void onMalloc(const volatile void*, std::size_t size)
    {
        if (!armed().load(std::memory_order_relaxed))
            return;
        std::size_t seen = largest().load(std::memory_order_relaxed);
        while (size > seen && !largest().compare_exchange_weak(seen, size))
            ;
    }

private:
    static std::atomic<std::size_t>& largest()
    {
        static std::atomic<std::size_t> value{0};
        return value;
    }
    static std::atomic<bool>& armed()
    {
        static std::atomic<bool> value{false};
        return value;
    }
    static void onFree(const volatile void*) {}
};

} // namespace QuarnTest

#endif
