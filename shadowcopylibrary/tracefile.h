#ifndef TRACEFILE_H
#define TRACEFILE_H

#include <QByteArray>
#include <QString>

#include <mutex>

namespace Quarn::Platform {
class Registry;
}

// The plain text trace file of a helper program that has no part in the
// suite's own tracing. Each line is
//   "HHMMSS.mmm L TTTTT <location, 26 wide>items..."
// with the time of day (UTC), the level, the thread id (5 wide) and the
// location "<source base name, 20 wide>:<line, left in 4>", then the items,
// a blank between two items. Every level up to LEVEL is written.
//
// A line is begin(), items, end(); the lock is held from begin() to end(), so
// lines of several threads never mix. A file that cannot be opened drops
// every line. Use TRACEFILE(level) << ...; which ends the line itself.
class TraceFile {
public:
    static constexpr unsigned LEVEL = 4;

    // Bits of the state of the next item.
    static constexpr unsigned BLANK = 0x8000;
    static constexpr unsigned HEX = 0x1000;
    static constexpr unsigned OCT = 0x2000;
    static constexpr unsigned LEFT = 0x4000;
    static constexpr unsigned WIDTH = 0x0FFF;

    struct Hex {};
    struct Oct {};
    struct Left {};
    struct NoBlank {};
    struct Width {
        unsigned muiWidth;
    };

    // A line in the making; ends the line when it goes.
    class Line {
    public:
        explicit Line(TraceFile* file) : mpoFile(file) {}
        Line(Line const&) = delete;
        ~Line()
        {
            if (mpoFile != nullptr)
                mpoFile->end();
        }
        template <typename T>
        Line& operator<<(T const& item)
        {
            if (mpoFile != nullptr)
                *mpoFile << item;
            return *this;
        }

    private:
        TraceFile* mpoFile;
    };

    TraceFile();
    ~TraceFile();

    static TraceFile& global();

    // The trace folder: the registry value "Trace" under "SOFTWARE\Quarn
    // Software", else the value "Home" and "/runtime/trace", else empty. A value
    // longer than 1,023 characters counts as absent.
    static QString findTraceFolder();
    static QString findTraceFolder(Quarn::Platform::Registry const& registry);

    // Opens "<folder><namePart><milliseconds since 1970>.tra" (namePart such as
    // "/shadowwriters"); false when it cannot be opened.
    bool open(QString const& folder, QString const& namePart);
    bool isOpen() const { return miFile >= 0; }
    QString const& path() const { return msPath; }

    Line line(unsigned level, char const* sourceFile, unsigned sourceLine);

    void begin(unsigned level, char const* sourceFile, unsigned sourceLine);
    void end();

    TraceFile& operator<<(char const* text);
    TraceFile& operator<<(char16_t const* text);
    TraceFile& operator<<(QString const& text);
    TraceFile& operator<<(int value);
    TraceFile& operator<<(unsigned value);
    TraceFile& operator<<(long long value);
    TraceFile& operator<<(unsigned long long value);
    TraceFile& operator<<(long value) { return *this << static_cast<long long>(value); }
    TraceFile& operator<<(unsigned long value) { return *this << static_cast<unsigned long long>(value); }
    TraceFile& operator<<(bool value);
    TraceFile& operator<<(void const* pointer);
    TraceFile& operator<<(Hex);
    TraceFile& operator<<(Oct);
    TraceFile& operator<<(Left);
    TraceFile& operator<<(NoBlank);
    TraceFile& operator<<(Width width);

    // The start of a line (for the given time and thread), as begin() writes it.
    static QByteArray lineStart(unsigned level, char const* sourceFile, unsigned sourceLine, qint64 milliseconds,
                                unsigned threadId);

private:
    TraceFile(TraceFile const&) = delete;
    TraceFile& operator=(TraceFile const&) = delete;

    void item(QByteArray const& text);
    void number(unsigned long long magnitude, bool negative);

    int miFile;
    QString msPath;
    QByteArray mqEntry;
    unsigned muiItemState;
    std::mutex moLock;
};

#define TRACEFILE(level) TraceFile::global().line((level), __FILE__, __LINE__)

#endif
