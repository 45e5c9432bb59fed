#ifndef REPLICATION_REPOSITORY_BENCHMARKS_BENCHTOOLS_H
#define REPLICATION_REPOSITORY_BENCHMARKS_BENCHTOOLS_H

// What the benchmarks share: their clock, how they read a count from the
// command line, the generated file contents of their trees (the same seed
// gives the same bytes in every run) and the directories those trees fill,
// and a timed run of a peer program.

#include <QByteArray>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace BenchTools {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// A positive whole number, or 0 for anything else.
inline unsigned long long count(char const* text)
{
    char* end = nullptr;
    unsigned long long const value = std::strtoull(text, &end, 10);
    return end != text && *end == '\0' && text[0] != '-' ? value : 0;
}

// A linear congruential step: cheap, and the same sequence everywhere.
inline std::uint32_t nextRandom(std::uint32_t& state)
{
    state = state * 1664525u + 1013904223u;
    return state;
}

// Bytes that do not compress.
inline QByteArray randomBytes(std::uint32_t seed, int size)
{
    QByteArray bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 7;
    for (int i = 0; i + 4 <= size; i += 4) {
        std::uint32_t const value = nextRandom(state);
        std::memcpy(bytes.data() + i, &value, 4);
    }
    for (int i = size & ~3; i < size; ++i)
        bytes[i] = static_cast<char>(nextRandom(state) >> 24);
    return bytes;
}

// Words, which compress well.
inline QByteArray textBytes(std::uint32_t seed, int size)
{
    static char const* const WORDS[] = {"store ", "snapshot ", "the ", "of ", "block ", "record ", "and ",
                                        "stream ", "file ", "directory ", "a ", "copy\n", "data ", "source "};
    QByteArray bytes;
    bytes.reserve(size);
    std::uint32_t state = seed + 11;
    while (bytes.size() < size)
        bytes.append(WORDS[(nextRandom(state) >> 16) % (sizeof WORDS / sizeof WORDS[0])]);
    bytes.truncate(size);
    return bytes;
}

// The 48 directories, three levels deep, that the generated trees spread
// their files over, made under root; empty when one could not be made.
inline QStringList makeTreeDirectories(QString const& root)
{
    QStringList directories;
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b)
            for (int c = 0; c < 3; ++c)
                directories.append(QStringLiteral("%1/d%2/e%3/f%4").arg(root).arg(a).arg(b).arg(c));
    for (QString const& directory : directories) {
        if (!QDir().mkpath(directory))
            return QStringList();
    }
    return directories;
}

// One run of a program to its end: whether it ended well, and how long it
// took. A failed run prints what the program said.
struct RunS {
    bool mbOk = false;
    double mdSeconds = 0;
};

inline RunS runProgram(QString const& program, QStringList const& arguments, QString const& directory,
                       QProcessEnvironment const& environment)
{
    QProcess process;
    process.setWorkingDirectory(directory);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    Clock::time_point const start = Clock::now();
    process.start(program, arguments);
    RunS run;
    if (!process.waitForStarted(-1) || !process.waitForFinished(-1)) {
        std::fprintf(stderr, "%s did not run\n", program.toLocal8Bit().constData());
        return run;
    }
    run.mdSeconds = seconds(start);
    run.mbOk = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!run.mbOk)
        std::fprintf(stderr, "%s %s failed: %s\n", program.toLocal8Bit().constData(),
                     arguments.join(QLatin1Char(' ')).toLocal8Bit().constData(), process.readAll().constData());
    return run;
}

} // namespace BenchTools

#endif
