#ifndef QUARN_CRASHDUMP_H
#define QUARN_CRASHDUMP_H

#include <QString>

#include <cstddef>

namespace Quarn {

// Leaves the dump files of a crashing thread in the dump directory (the
// runtime directory's "dump"): a backtrace "<stem>.bt" (a core file, when the
// system writes one, stands for the process dump) and a text dump of the
// thread's trace records "<stem>.tra", where stem is "title-version-time-
// pid-tid". Only threads inside a Guard (run's body and the suite's thread
// wrappers) write them; the crash then goes on to end the process.
//
// Everything the writer needs is prepared beforehand (the dump directory, the
// module names, each context's file-name-safe title), so the writer itself
// only reads memory and makes async-signal-safe calls. A process writes at
// most one successful backtrace; writing is serialised by a spin flag.
class CrashDump {
public:
    // Marks the calling thread's code as guarded while it lives; nests.
    class Guard {
    public:
        Guard();
        ~Guard();
        Guard(Guard const&) = delete;
        Guard& operator=(Guard const&) = delete;
    };

    // Installs the process's crash handler (once), gives the calling thread
    // an alternate signal stack and takes the dump directory from the fixed
    // paths when they are set.
    static void prepare();

    // The title as it goes into dump file names: file-name-safe (see
    // Context::crunchName), UTF-8, cut on a character boundary to fit size
    // bytes with its terminating zero.
    static void fileTitle(QString const& title, char* out, std::size_t size);

    // The version text of the file names, "2.2.11698".
    static char const* versionText();

private:
    static void write(int signalNumber);
};

} // namespace Quarn

#endif
