#include "platform/crashhandler.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Quarn::Platform {

namespace {

int const CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t SIGNAL_COUNT = sizeof CRASH_SIGNALS / sizeof CRASH_SIGNALS[0];
constexpr std::size_t ALTERNATE_STACK_SIZE = 256 * 1024;

std::once_flag gInstallOnce;
std::atomic<CrashWriterF> gWriter{nullptr};
struct sigaction gPrevious[SIGNAL_COUNT];
long gUtcOffset = 0;

void handleCrash(int signalNumber, siginfo_t*, void*)
{
    int const savedErrno = errno;
    CrashWriterF const writer = gWriter.load();
    if (writer != nullptr)
        writer(signalNumber);
    // Give the signal back to whoever had it before and let it happen again:
    // a fault repeats when the handler returns, a raised signal is pending.
    for (std::size_t i = 0; i < SIGNAL_COUNT; ++i) {
        if (CRASH_SIGNALS[i] != signalNumber)
            continue;
        struct sigaction previous = gPrevious[i];
        if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_IGN)
            previous.sa_handler = SIG_DFL;
        ::sigaction(signalNumber, &previous, nullptr);
    }
    if (signalNumber != SIGSEGV && signalNumber != SIGBUS && signalNumber != SIGILL && signalNumber != SIGFPE)
        ::raise(signalNumber);
    errno = savedErrno;
}

void install()
{
    // The first backtrace loads the unwinder, which allocates: do it now.
    void* frames[4];
    ::backtrace(frames, 4);
    std::time_t const now = std::time(nullptr);
    struct tm local {};
    if (::localtime_r(&now, &local) != nullptr)
        gUtcOffset = local.tm_gmtoff;

    struct sigaction action {};
    action.sa_sigaction = handleCrash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < SIGNAL_COUNT; ++i)
        ::sigaction(CRASH_SIGNALS[i], &action, &gPrevious[i]);
}

// Frees the thread's alternate stack when the thread ends.
struct AlternateStack {
    void* mpStack = nullptr;
    ~AlternateStack()
    {
        if (mpStack == nullptr)
            return;
        stack_t disable {};
        disable.ss_flags = SS_DISABLE;
        ::sigaltstack(&disable, nullptr);
        std::free(mpStack);
    }
};

thread_local AlternateStack tAlternateStack;
thread_local bool tStackChecked = false;

} // namespace

void installCrashHandler(CrashWriterF writer)
{
    if (writer != nullptr)
        gWriter.store(writer);
    std::call_once(gInstallOnce, install);
}

void installAlternateStack()
{
    if (tStackChecked)
        return;
    tStackChecked = true;
    stack_t current {};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0)
        return;
    void* const memory = std::malloc(ALTERNATE_STACK_SIZE);
    if (memory == nullptr)
        return;
    stack_t stack {};
    stack.ss_sp = memory;
    stack.ss_size = ALTERNATE_STACK_SIZE;
    if (::sigaltstack(&stack, nullptr) != 0) {
        std::free(memory);
        return;
    }
    tAlternateStack.mpStack = memory;
}

int crashCreateFile(char const* path)
{
    // A new file, as every trace file is: an entry of that name gives way
    // (unlinked, never followed).
    int descriptor = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0640);
    if (descriptor < 0 && errno == EEXIST && ::unlink(path) == 0)
        descriptor = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0640);
    return descriptor;
}

void crashWrite(int handle, char const* data, std::size_t length)
{
    while (length > 0) {
        ssize_t const written = ::write(handle, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        length -= static_cast<std::size_t>(written);
    }
}

void crashClose(int handle)
{
    if (handle >= 0)
        ::close(handle);
}

void crashMakeDirectory(char const* path)
{
    // Parents first, like mkdir -p.
    char partial[4096];
    std::size_t length = 0;
    while (path[length] != '\0' && length + 1 < sizeof partial) {
        partial[length] = path[length];
        if (path[length] == '/' && length > 0) {
            partial[length] = '\0';
            ::mkdir(partial, 0750);
            partial[length] = '/';
        }
        ++length;
    }
    partial[length] = '\0';
    ::mkdir(partial, 0750);
}

void crashWriteBacktrace(int handle)
{
    void* frames[128];
    int const count = ::backtrace(frames, 128);
    ::backtrace_symbols_fd(frames, count, handle);
}

unsigned crashProcessId()
{
    return static_cast<unsigned>(::getpid());
}

unsigned crashThreadId()
{
    return static_cast<unsigned>(::syscall(SYS_gettid));
}

CrashTimeS crashLocalTime()
{
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    long long const seconds = static_cast<long long>(now.tv_sec) + gUtcOffset;
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
    days += 719468;
    long long const era = (days >= 0 ? days : days - 146096) / 146097;
    long long const dayOfEra = days - era * 146097;
    long long const yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    long long const dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    long long const monthIndex = (5 * dayOfYear + 2) / 153;
    long long const day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    long long const month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    long long const year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    CrashTimeS result;
    result.miYear = static_cast<int>(year);
    result.miMonth = static_cast<int>(month);
    result.miDay = static_cast<int>(day);
    result.miHour = static_cast<int>(rest / 3600);
    result.miMinute = static_cast<int>(rest / 60 % 60);
    result.miSecond = static_cast<int>(rest % 60);
    return result;
}

} // namespace Quarn::Platform
