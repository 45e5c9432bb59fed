#ifndef QUARN_TRACE_H
#define QUARN_TRACE_H

#include "baselibrary/extent.h"

#include <QByteArray>
#include <QDataStream>
#include <QFile>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QTextStream>

#include <QStringView>

#include <memory>

// Trace levels. A module's level is a ceiling: a statement of level L for module
// m is recorded when level(m) >= L. 5 means "no level".
enum TraceLevelE {
    TraceAlways = 0,
    TraceTesting = 1,
    TraceNormal = 2,
    TraceVerbose = 3,
    TraceDebug = 4
};

namespace Quarn {

class TraceFilter;
class TracePosition;

// Trace module ids of the base library and the well-known programs (1..1024).
enum TraceModuleE : unsigned {
    eTraceInvalid = 0,
    eTraceConfig = 1,
    eTraceSharedMemory = 2,
    eTraceXmlList = 3,
    eTraceTcpSocket = 4,
    eTraceNetAddress = 5,
    eTraceMsg = 6,
    eTraceContext = 7,
    eTraceSpawn = 8,
    eTraceMsgPacket = 9,
    eTraceDatachannel = 10,
    eTraceProcessCreate = 11,
    eTraceRawFile = 12,
    eTraceBPlusTree = 13,
    eTraceBlocks = 14,
    eTraceBlockCache = 15,
    eTracePagedList = 16,
    eTraceDataPacket = 17,
    eTracePack = 18,
    eTraceLog = 19,
    eTraceTimer = 20,
    eTraceFixedPath = 22,
    eTraceVaz = 23,
    eTraceWmi = 25,
    eTraceLucene = 26,
    eTracePagedQueue = 27,
    eTraceBufferedFile = 28,
    eTraceBackup = 29,
    eTraceFltrCfg = 30,
    eTraceChildManager = 31,
    eTraceTemplate = 1020,
    eTraceCatalogStore = 1021,
    eTraceHubViewer = 1022,
    eTraceHub = 1023,
    eTraceApplication = 1024
};

constexpr unsigned TRACE_MODULE_COUNT = 1024;

// Layout of a trace buffer: a 524-byte header (two active markers, the write
// position and the level table), then the ring of frames and records.
constexpr unsigned TRACE_BUFFER_HEADER_SIZE = 524;
constexpr unsigned TRACE_FRAME_SIZE = 17;
constexpr unsigned TRACE_BUFFER_MINIMUM_SIZE = TRACE_BUFFER_HEADER_SIZE + TRACE_FRAME_SIZE;
constexpr unsigned TRACE_PRIVATE_BUFFER_SIZE = 8192;

// Bits of the format word that governs the next trace operand.
constexpr unsigned TRACE_FORMAT_WIDTH = 0x0FFF;
constexpr unsigned TRACE_FORMAT_HEX = 0x1000;
constexpr unsigned TRACE_FORMAT_OCT = 0x2000;
constexpr unsigned TRACE_FORMAT_LEFT = 0x4000;
constexpr unsigned TRACE_FORMAT_SPACE = 0x8000;

// Selects a rendering rule of Trace::setStreamFormat.
enum TraceFormatE { eTraceFormatText = 0, eTraceFormatInteger = 1, eTraceFormatPointer = 2 };

// A system error number traced with its text: ": (n) text".
class TraceErrorCode {
public:
    TraceErrorCode(unsigned errorNumber = 0) : muiErrorNumber(errorNumber) {}
    void setErrorNumber(unsigned errorNumber) { muiErrorNumber = errorNumber; }
    unsigned getErrorNumber() const { return muiErrorNumber; }
    QString getErrorText() const;

private:
    unsigned muiErrorNumber;
};

// Field width of the next trace operand.
struct TraceWidthS {
    unsigned muiWidth;
};
inline TraceWidthS width(unsigned w) { return TraceWidthS{w}; }

// The trace stream of one thread. Each statement is tested against its module's
// level in the attached trace buffer, recorded there as a binary record and,
// when a text trace file is open, written as one line. A thread traces only
// through the object it constructed (found through a thread-local pointer); no
// lock is taken on any path. Other processes may change the level table and the
// active markers of the buffer at any time.
//
// A statement is: trace() (level test), entry() (stamp), operands, flush().
// Use the QTRACE macros below rather than the steps themselves. While a
// statement is being built (busy) every further level test of the thread fails,
// so an operand whose formatting traces cannot nest.
//
// The buffer is a ring after a 524-byte header; all values little-endian. The
// write position (offset 8) always names the trailer frame after the newest
// record. A record is committed in this order: invalid frame after its end,
// start frame over the old trailer, new trailer, new write position; so a
// reader that walks back from the trailer never takes a half-written record
// for a whole one. A record never holds more than size - 558 bytes, so the
// record and the trailer after it always fit the ring.
class Trace {
public:
    enum TraceFileTypeE { eTraceFileText = 0, eTraceFileBinary = 1 };

    Trace();
    ~Trace();

    // Statement protocol.
    static Trace* trace(unsigned module, TraceLevelE level)
    {
        Trace* current = object();
        return (current != nullptr && current->doTrace(module, level)) ? current : nullptr;
    }
    Trace& entry(int indent, char const* sourceFile, unsigned line);
    Trace& flush();

    Trace& operator<<(char const* text);
    Trace& operator<<(QString const& text);
    Trace& operator<<(QString const* text);
    Trace& operator<<(unsigned short const* text);
    Trace& operator<<(QByteArray const& bytes);
    Trace& operator<<(Extent const& extent);
    Trace& operator<<(TraceErrorCode const& error);
    Trace& operator<<(bool value);
    Trace& operator<<(int value);
    Trace& operator<<(unsigned int value);
    Trace& operator<<(long value) { return *this << static_cast<long long>(value); }
    Trace& operator<<(unsigned long value) { return *this << static_cast<unsigned long long>(value); }
    Trace& operator<<(long long value);
    Trace& operator<<(unsigned long long value);
    Trace& operator<<(void const* pointer);
    Trace& operator<<(TraceWidthS width);
    Trace& operator<<(Trace& (*manipulator)(Trace&)) { return manipulator(*this); }

    Trace& left();
    Trace& hex();
    Trace& oct();
    Trace& pack();

    // Levels and modules of the calling thread's trace object.
    static void setLevel(TraceLevelE level, unsigned module);
    static TraceLevelE getLevel(unsigned module);
    static void setLevel(TraceLevelE level, QString const& module);
    static void lowerLevel(TraceLevelE level, unsigned module);
    static void getFilter(TraceFilter& filter);
    static void setFilter(TraceFilter const& filter);
    static void setModuleIdName(unsigned id, QString const& name);
    static QString getModuleIdName(unsigned id);
    static QList<QPair<QString, unsigned>> moduleList();
    static void setProcessId(unsigned processId);
    static unsigned getProcessId();
    static void setStreamFormat(QTextStream& stream, TraceFormatE rule, unsigned format);

    // Trace buffers.
    void initializeBuffer(unsigned char* buffer, unsigned size, bool keepLevels);
    void disable();
    bool active() const;
    static void active(bool on);
    static bool active(unsigned char const* buffer);
    static void active(unsigned char* buffer, bool on);
    static void setLevel(unsigned char* buffer, TraceLevelE level, unsigned module);
    static TraceLevelE getLevel(unsigned char const* buffer, unsigned module);
    static void getFilter(unsigned char const* buffer, TraceFilter& filter);
    static void setFilter(unsigned char* buffer, TraceFilter const& filter);
    static void lowerLevel(unsigned char* buffer, TraceLevelE level, unsigned module);
    unsigned char* getBufferAddress() const { return mpucBuffer; }
    unsigned getBufferSize() const { return muiBufferSize; }
    unsigned getInstance() const { return muiInstance; }
    unsigned getSequence() const { return muiSequence; }

    // Trace files: base name + ".tra", or numbered files rotated every
    // linesPerFile statements with at most filesToKeep of them kept.
    bool file(QString const& baseName, unsigned linesPerFile, unsigned filesToKeep, TraceFileTypeE type);

    // Writes the records of this object's buffer as text lines, oldest first.
    bool dump(QTextStream& stream, TracePosition* from, TracePosition* to, TraceFilter* filter);

    // The calling thread's trace object, or null.
    static Trace* current() { return object(); }

private:
    Trace(Trace const&) = delete;
    Trace& operator=(Trace const&) = delete;

    static Trace* object() { return spoThreadTrace; }

    // The level test: the only cost of a statement that does not pass.
    bool doTrace(unsigned module, TraceLevelE level)
    {
        if (mbBusy || mpucBuffer == nullptr || module - 1u >= TRACE_MODULE_COUNT)
            return false;
        unsigned char const levels = mpucBuffer[12 + (module - 1) / 2];
        unsigned const nibble = (module & 1u) ? (levels & 0x0Fu) : (levels >> 4);
        if (nibble < static_cast<unsigned>(level))
            return false;
        muiModule = module;
        meLevel = level;
        mbArmed = true;
        mbBusy = true;
        return true;
    }

    bool textFileOpen() const { return mpoTextStream != nullptr; }
    void stampTime();
    void setSourceBaseName(char const* sourceFile);
    void writeLinePrefix();
    void renderText(QStringView text, bool quoted);
    void textOperand(QStringView text, bool quoted);
    void commitRecord();
    void writeRecordToFile(unsigned start, unsigned length);
    bool setFile();

    // Writing into the ring, byte by byte at the cursor.
    void writeByte(unsigned char value)
    {
        mpucBuffer[muiCursor] = value;
        if (++muiCursor >= muiBufferSize)
            muiCursor = TRACE_BUFFER_HEADER_SIZE;
    }
    void writeLittleEndian(unsigned long long value, unsigned bytes);
    bool reserveItem(unsigned size);
    void writeFormat();
    void writeBoolean(bool value);
    void writeInt32(int value);
    void writeUint32(unsigned value);
    void writeInt64(long long value);
    void writeUint64(unsigned long long value);
    void writePointer(void const* pointer);
    void writeString(QStringView text);
    void writeStringAscii(char const* text, unsigned length);
    void writeFrame(unsigned char kind, unsigned sequence, unsigned previousLength);
    void writeStart();
    void writeTrailer();
    void writeInvalidHeader();
    void writePosition();
    void resetFormat();

    static thread_local Trace* spoThreadTrace;

    // Statement state.
    bool mbArmed;
    bool mbBusy;
    unsigned muiProcessId;
    unsigned muiFormat;
    unsigned muiModule;
    unsigned muiRecordId;
    TraceLevelE meLevel;
    QString msSourceBaseName;
    unsigned muiSourceLine;
    char matTimeText[13];
    QString msIndent;

    // Trace file.
    std::unique_ptr<QFile> mpoFile;
    std::unique_ptr<QTextStream> mpoTextStream;
    std::unique_ptr<QDataStream> mpoDataStream;
    TraceFileTypeE meFileType;
    QString msFileBaseName;
    unsigned muiLinesInFile;
    unsigned muiFileCounter;
    unsigned muiLinesPerFile;
    unsigned muiFilesToKeep;
    bool mbOpeningFile;

    // Buffer writer state.
    unsigned char* mpucBuffer;
    unsigned muiBufferSize;
    unsigned muiInstance;
    unsigned muiSequence;
    unsigned muiWritePosition;
    unsigned muiCursor;
    unsigned muiCheckpoint;
    unsigned muiPreviousLength;
    unsigned muiMaximumBudget;
    unsigned muiBudget;
    alignas(8) unsigned char matPrivateBuffer[TRACE_PRIVATE_BUFFER_SIZE];

    QMap<unsigned, QString> mtModuleNames;
};

// Lowers one module's trace level of the calling thread to `quiet` for the
// life of the object and puts the old level back after. A thread whose level
// for the module is `keepFrom` or more detailed is left alone: whoever asked
// for that much detail sees every line. By default the level is always lowered.
class TraceQuiet {
public:
    explicit TraceQuiet(unsigned module, TraceLevelE quiet, TraceLevelE keepFrom = static_cast<TraceLevelE>(5))
        : muiModule(module), meSaved(Trace::getLevel(module)), mbLowered(meSaved > quiet && meSaved < keepFrom)
    {
        if (mbLowered)
            Trace::setLevel(quiet, muiModule);
    }
    ~TraceQuiet()
    {
        if (mbLowered)
            Trace::setLevel(meSaved, muiModule);
    }
    TraceQuiet(TraceQuiet const&) = delete;
    TraceQuiet& operator=(TraceQuiet const&) = delete;

private:
    unsigned muiModule;
    TraceLevelE meSaved;
    bool mbLowered;
};

inline Trace& left(Trace& trace) { return trace.left(); }
inline Trace& hex(Trace& trace) { return trace.hex(); }
inline Trace& oct(Trace& trace) { return trace.oct(); }
inline Trace& pack(Trace& trace) { return trace.pack(); }

} // namespace Quarn

// QTRACE(module, level, << operand << operand ...): one trace statement.
#define QTRACE(module, level, operands) QTRACE_INDENT(module, level, 0, operands)

// As QTRACE, indenting the following lines by indent (negative: outdent).
#define QTRACE_INDENT(module, level, indent, operands)                                          \
    do {                                                                                       \
        if (::Quarn::Trace* quarnTraceObject_ = ::Quarn::Trace::trace((module), (level))) {   \
            quarnTraceObject_->entry((indent), __FILE__, __LINE__) operands;                    \
            quarnTraceObject_->flush();                                                        \
        }                                                                                      \
    } while (0)

// Entry and exit of a routine, at TraceDebug.
#define QTRACE_IN(module, operands) QTRACE_INDENT(module, TraceDebug, 1, << "IN:" operands)
#define QTRACE_OUT(module, operands) QTRACE_INDENT(module, TraceDebug, -1, << "OUT:" operands)

#endif
