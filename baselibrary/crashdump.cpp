#include "baselibrary/crashdump.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"
#include "platform/crashhandler.h"
#include "platform/protectionapi.h"

#include <QByteArray>

#include <atomic>
#include <cstring>
#include <mutex>

namespace Quarn {

namespace {

constexpr int VERSION_MAJOR = 2;
constexpr int VERSION_MINOR = 2;
constexpr int BUILD_NUMBER = 11698;
char const VERSION_TEXT[] = "2.2.11698";
char const TRACE_HEADER[] = "Major Version: 2 Minor version: 2 Build number: 11698\n";
static_assert(VERSION_MAJOR == 2 && VERSION_MINOR == 2 && BUILD_NUMBER == 11698);

constexpr std::size_t PATH_SIZE = 4096;
constexpr std::size_t MODULE_NAME_SIZE = 13;
constexpr unsigned MAXIMUM_RECORDS = 8192;

// Prepared state read by the writer.
char gDumpDirectory[PATH_SIZE];
std::mutex gPrepareMutex;
char gModuleNames[TRACE_MODULE_COUNT + 1][MODULE_NAME_SIZE];
bool gModuleNamesSet = false;

std::atomic<bool> gHaveDumped{false};
std::atomic_flag gDumpBusy = ATOMIC_FLAG_INIT;

thread_local int tGuardDepth = 0;

// Where each record of the walked buffer starts, newest first.
struct RecordSpot {
    unsigned muiPosition;
    unsigned muiLength;
};
RecordSpot gRecords[MAXIMUM_RECORDS];

// Trace record layout (see the trace stream).
constexpr unsigned char FRAME_START = 1;
constexpr unsigned char FRAME_TRAILER = 255;
constexpr unsigned char FRAME_MAGIC[8] = {0xEF, 0xBE, 0xEF, 0xBE, 0xAD, 0xDE, 0xAD, 0xDE};
constexpr unsigned TIME_OFFSET = 17;
constexpr unsigned LEVEL_OFFSET = 28;
constexpr unsigned MODULE_OFFSET = 29;
constexpr unsigned ID_OFFSET = 31;
constexpr unsigned LINE_OFFSET = 33;
constexpr unsigned NAME_LENGTH_OFFSET = 37;
constexpr unsigned NAME_OFFSET = 39;

// A buffered writer on a file handle: no allocation.
class Output {
public:
    explicit Output(int handle) : miHandle(handle), muiUsed(0) {}
    ~Output() { flush(); }

    void put(char c)
    {
        if (muiUsed == sizeof matBuffer)
            flush();
        matBuffer[muiUsed++] = c;
    }
    void put(char const* text, std::size_t length)
    {
        for (std::size_t i = 0; i < length; ++i)
            put(text[i]);
    }
    void put(char const* text) { put(text, std::strlen(text)); }
    void pad(unsigned count, char c)
    {
        for (unsigned i = 0; i < count; ++i)
            put(c);
    }
    void putCodePoint(unsigned code)
    {
        if (code < 0x80) {
            put(static_cast<char>(code));
        } else if (code < 0x800) {
            put(static_cast<char>(0xC0 | (code >> 6)));
            put(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            put(static_cast<char>(0xE0 | (code >> 12)));
            put(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            put(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            put(static_cast<char>(0xF0 | (code >> 18)));
            put(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            put(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            put(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    void flush()
    {
        Platform::crashWrite(miHandle, matBuffer, muiUsed);
        muiUsed = 0;
    }

private:
    int miHandle;
    std::size_t muiUsed;
    char matBuffer[4096];
};

// Digits of value in base, most significant first; answers the count.
unsigned digits(unsigned long long value, unsigned base, char* out)
{
    char reversed[64];
    unsigned count = 0;
    do {
        unsigned const digit = static_cast<unsigned>(value % base);
        reversed[count++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
        value /= base;
    } while (value != 0);
    for (unsigned i = 0; i < count; ++i)
        out[i] = reversed[count - 1 - i];
    return count;
}

void appendText(char* out, std::size_t& used, std::size_t size, char const* text)
{
    while (*text != '\0' && used + 1 < size)
        out[used++] = *text++;
    out[used] = '\0';
}

void appendNumber(char* out, std::size_t& used, std::size_t size, unsigned long long value, unsigned width)
{
    char text[64];
    unsigned const count = digits(value, 10, text);
    for (unsigned i = count; i < width && used + 1 < size; ++i)
        out[used++] = '0';
    for (unsigned i = 0; i < count && used + 1 < size; ++i)
        out[used++] = text[i];
    out[used] = '\0';
}

// A trace buffer's ring read in place, rotated so that index 0 is the byte
// after the trailer frame and the trailer ends it.
class Ring {
public:
    Ring(unsigned char const* buffer, unsigned size, unsigned start)
        : mpucBuffer(buffer), muiSize(size), muiStart(start), muiRingSize(size - TRACE_BUFFER_HEADER_SIZE)
    {
    }
    unsigned ringSize() const { return muiRingSize; }
    unsigned char at(unsigned index) const
    {
        unsigned position = muiStart + index % muiRingSize;
        if (position >= muiSize)
            position = position - muiSize + TRACE_BUFFER_HEADER_SIZE;
        return mpucBuffer[position];
    }
    unsigned u16(unsigned index) const { return at(index) | (at(index + 1) << 8); }
    unsigned u32(unsigned index) const { return u16(index) | (static_cast<unsigned>(u16(index + 2)) << 16); }
    unsigned long long u64(unsigned index) const
    {
        return u32(index) | (static_cast<unsigned long long>(u32(index + 4)) << 32);
    }
    bool isFrame(unsigned index, unsigned char kind) const
    {
        if (at(index) != kind)
            return false;
        for (unsigned i = 0; i < sizeof FRAME_MAGIC; ++i) {
            if (at(index + 1 + i) != FRAME_MAGIC[i])
                return false;
        }
        return true;
    }

private:
    unsigned char const* mpucBuffer;
    unsigned muiSize;
    unsigned muiStart;
    unsigned muiRingSize;
};

// Text in a field of the format's width, the way the trace dump reader
// renders it. units is the text's length in characters.
template <typename Writer>
void renderField(Output& out, unsigned format, unsigned units, Writer const& writer)
{
    unsigned const width = format & TRACE_FORMAT_WIDTH;
    bool const left = (format & TRACE_FORMAT_LEFT) != 0;
    unsigned const padding = units < width ? width - units : 0;
    if (!left)
        out.pad(padding, ' ');
    writer();
    if (left)
        out.pad(padding, ' ');
}

void renderText(Output& out, unsigned format, Ring const& ring, unsigned offset, unsigned units, bool wide,
                bool quoted)
{
    if (format & TRACE_FORMAT_SPACE)
        out.put(' ');
    auto const quote = [&out] { out.put('\''); };
    auto const text = [&] {
        for (unsigned i = 0; i < units; ++i) {
            if (!wide) {
                out.putCodePoint(ring.at(offset + i));
                continue;
            }
            unsigned code = ring.u16(offset + 2 * i);
            if (code >= 0xD800 && code < 0xDC00 && i + 1 < units) {
                unsigned const low = ring.u16(offset + 2 * (i + 1));
                if (low >= 0xDC00 && low < 0xE000) {
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
            out.putCodePoint(code);
        }
    };
    if (quoted)
        renderField(out, format, 1, quote);
    renderField(out, format, units, text);
    if (quoted)
        renderField(out, format, 1, quote);
}

void renderLiteral(Output& out, unsigned format, char const* literal)
{
    if (format & TRACE_FORMAT_SPACE)
        out.put(' ');
    unsigned const length = static_cast<unsigned>(std::strlen(literal));
    renderField(out, format & ~TRACE_FORMAT_SPACE, length, [&] { out.put(literal, length); });
}

void renderInteger(Output& out, unsigned format, unsigned long long magnitude, bool negative)
{
    if (format & TRACE_FORMAT_SPACE)
        out.put(' ');
    unsigned const width = format & TRACE_FORMAT_WIDTH;
    unsigned const mode = format & (TRACE_FORMAT_HEX | TRACE_FORMAT_OCT | TRACE_FORMAT_LEFT);
    char text[72];
    unsigned count = 0;
    unsigned field = 0;
    char padChar = ' ';
    if (mode == TRACE_FORMAT_HEX) {
        out.put("0x");
        count = digits(magnitude, 16, text);
        field = width > 2 ? width - 2 : 0;
        padChar = '0';
    } else if (mode == TRACE_FORMAT_OCT) {
        out.put('0');
        count = digits(magnitude, 8, text);
        field = width > 1 ? width - 1 : 0;
        padChar = '0';
    } else {
        if (negative)
            text[count++] = '-';
        count += digits(magnitude, 10, text + count);
        field = mode == 0 ? width : 0;
    }
    if (count < field)
        out.pad(field - count, padChar);
    out.put(text, count);
}

void renderSigned(Output& out, unsigned format, long long value, unsigned long long asUnsigned)
{
    if ((format & (TRACE_FORMAT_HEX | TRACE_FORMAT_OCT | TRACE_FORMAT_LEFT)) != 0 || value >= 0) {
        renderInteger(out, format, value >= 0 ? static_cast<unsigned long long>(value) : asUnsigned, false);
        return;
    }
    renderInteger(out, format, 0ull - static_cast<unsigned long long>(value), true);
}

// Renders the item at offset of a record of length bytes starting at start;
// answers its size, or 0 when it ends the message.
unsigned renderItem(Output& out, Ring const& ring, unsigned start, unsigned length, unsigned offset)
{
    if (length - offset < 3)
        return 0;
    unsigned const at = start + offset;
    unsigned char const type = ring.at(at);
    unsigned const format = ring.u16(at + 1);
    unsigned const payload = at + 3;
    unsigned const room = length - offset - 3;
    switch (type) {
    case 2:
        if (room < 1)
            return 0;
        renderLiteral(out, format, ring.at(payload) != 0 ? "true" : "false");
        return 4;
    case 3: {
        if (room < 2 || room - 2 < ring.u16(payload))
            return 0;
        unsigned const units = ring.u16(payload);
        renderText(out, format, ring, payload + 2, units, false, false);
        return units + 5;
    }
    case 4: {
        if (room < 2 || (room - 2) / 2 < ring.u16(payload))
            return 0;
        unsigned const units = ring.u16(payload);
        renderText(out, format, ring, payload + 2, units, true, true);
        return 2 * units + 5;
    }
    case 5: {
        if (room < 4)
            return 0;
        unsigned const raw = ring.u32(payload);
        renderSigned(out, format, static_cast<int>(raw), raw);
        return 7;
    }
    case 6:
        if (room < 4)
            return 0;
        renderInteger(out, format, ring.u32(payload), false);
        return 7;
    case 7: {
        if (room < 8)
            return 0;
        unsigned long long const raw = ring.u64(payload);
        renderSigned(out, format, static_cast<long long>(raw), raw);
        return 11;
    }
    case 8:
        if (room < 8)
            return 0;
        renderInteger(out, format, ring.u64(payload), false);
        return 11;
    case 9:
    case 10: {
        unsigned const bytes = type == 9 ? 4 : 8;
        if (room < bytes)
            return 0;
        if (format & TRACE_FORMAT_SPACE)
            out.put(' ');
        out.put("0x");
        unsigned const width = format & TRACE_FORMAT_WIDTH;
        unsigned const field = width == 0 ? 8 : (width > 2 ? width - 2 : 0);
        char text[32];
        unsigned const count = digits(bytes == 4 ? ring.u32(payload) : ring.u64(payload), 16, text);
        if (count < field)
            out.pad(field - count, '0');
        out.put(text, count);
        return 3 + bytes;
    }
    default:
        return 0;
    }
}

// One record as one line, in the trace dump reader's layout.
void writeRecord(Output& out, Ring const& ring, unsigned start, unsigned length)
{
    if (length <= TIME_OFFSET)
        return;
    unsigned end = TIME_OFFSET;
    while (end < length && ring.at(start + end) != 0)
        out.put(static_cast<char>(ring.at(start + end++)));
    unsigned const levelByte = length > LEVEL_OFFSET ? ring.at(start + LEVEL_OFFSET) : 0;
    unsigned const level = (levelByte >= 1 && levelByte <= 4) ? levelByte : 0;
    unsigned const module = length > MODULE_OFFSET + 1 ? ring.u16(start + MODULE_OFFSET) : 0;
    out.put(' ');
    out.put(static_cast<char>('0' + level));
    out.put(' ');

    char number[32];
    char const* name = module <= TRACE_MODULE_COUNT ? gModuleNames[module] : "";
    unsigned nameLength = static_cast<unsigned>(std::strlen(name));
    if (nameLength == 0) {
        nameLength = digits(module, 10, number);
        number[nameLength] = '\0';
        name = number;
    }
    out.put(name, nameLength);
    out.pad(nameLength < 12 ? 12 - nameLength : 0, ' ');
    out.put(' ');

    unsigned id = 0;
    unsigned line = 0;
    if (length >= NAME_LENGTH_OFFSET) {
        id = ring.u16(start + ID_OFFSET);
        line = ring.u32(start + LINE_OFFSET);
    }
    unsigned const idLength = digits(id, 10, number);
    out.pad(idLength < 5 ? 5 - idLength : 0, ' ');
    out.put(number, idLength);
    out.put(' ');

    unsigned sourceUnits = 0;
    if (length >= NAME_OFFSET) {
        unsigned const units = ring.u16(start + NAME_LENGTH_OFFSET);
        if ((length - NAME_OFFSET) / 2 >= units)
            sourceUnits = units;
    }
    unsigned const shown = sourceUnits < 14 ? sourceUnits : 14;
    for (unsigned i = 0; i < shown; ++i)
        out.putCodePoint(ring.u16(start + NAME_OFFSET + 2 * i));
    out.put(':');
    unsigned const lineLength = digits(line, 10, number);
    out.put(number, lineLength);
    unsigned const fieldLength = shown + 1 + lineLength;
    out.pad(fieldLength < 20 ? 20 - fieldLength : 0, ' ');
    out.put(' ');

    if (length >= NAME_OFFSET && sourceUnits == ring.u16(start + NAME_LENGTH_OFFSET)) {
        unsigned offset = NAME_OFFSET + 2 * sourceUnits;
        while (offset < length) {
            unsigned const size = renderItem(out, ring, start, length, offset);
            if (size == 0)
                break;
            offset += size;
        }
    }
    out.put('\n');
}

// Every record of the buffer, oldest first.
void writeRecords(Output& out, unsigned char const* buffer, unsigned size)
{
    if (buffer == nullptr || size < TRACE_BUFFER_MINIMUM_SIZE)
        return;
    unsigned const writePosition =
        buffer[8] | (buffer[9] << 8) | (buffer[10] << 16) | (static_cast<unsigned>(buffer[11]) << 24);
    if (writePosition < TRACE_BUFFER_HEADER_SIZE || writePosition >= size)
        return;
    unsigned start = writePosition + TRACE_FRAME_SIZE;
    if (start >= size)
        start = start - size + TRACE_BUFFER_HEADER_SIZE;
    Ring const ring(buffer, size, start);

    unsigned const walkable = ring.ringSize() - TRACE_FRAME_SIZE;
    unsigned length = ring.u32(walkable + 13);
    if (!ring.isFrame(walkable, FRAME_TRAILER) || length == 0 || length > walkable)
        return;
    unsigned expected = ring.u32(walkable + 9) - 1;
    unsigned position = walkable - length;
    unsigned count = 0;
    while (count < MAXIMUM_RECORDS) {
        if (!ring.isFrame(position, FRAME_START) || ring.u32(position + 9) != expected)
            break;
        gRecords[count++] = RecordSpot{position, length};
        unsigned const previousLength = ring.u32(position + 13);
        if (previousLength == 0 || position < previousLength)
            break;
        position -= previousLength;
        --expected;
        length = previousLength;
    }
    while (count > 0) {
        --count;
        writeRecord(out, ring, gRecords[count].muiPosition, gRecords[count].muiLength);
    }
}

} // namespace

CrashDump::Guard::Guard()
{
    prepare();
    ++tGuardDepth;
}

CrashDump::Guard::~Guard()
{
    --tGuardDepth;
}

void CrashDump::prepare()
{
    Platform::installCrashHandler(&CrashDump::write);
    Platform::installAlternateStack();
    std::lock_guard<std::mutex> lock(gPrepareMutex);
    if (!FixedPath::runtime().isEmpty()) {
        QString const path = FixedPath::runtime() + QStringLiteral("/dump");
        QByteArray const directory = path.toUtf8();
        // Room is left for the file name after the directory. The directory is
        // made and checked now, where that is allowed: a process writes no
        // dump into a directory other users could change.
        QString problem;
        if (static_cast<std::size_t>(directory.size()) < PATH_SIZE - 300 &&
            std::strcmp(directory.constData(), gDumpDirectory) != 0) {
            if (Platform::checkPrivateDirectory(path, true, problem) == Platform::eDirectoryTrusted) {
                std::memcpy(gDumpDirectory, directory.constData(), static_cast<std::size_t>(directory.size()) + 1);
            } else {
                gDumpDirectory[0] = '\0';
                QTRACE(eTraceContext, TraceAlways, << "No crash dumps:" << problem);
            }
        }
    }
    if (!gModuleNamesSet && Trace::current() != nullptr) {
        for (auto const& module : Trace::moduleList()) {
            if (module.second > TRACE_MODULE_COUNT)
                continue;
            QByteArray const name = module.first.left(12).toUtf8();
            std::size_t const length =
                std::min<std::size_t>(static_cast<std::size_t>(name.size()), MODULE_NAME_SIZE - 1);
            std::memcpy(gModuleNames[module.second], name.constData(), length);
            gModuleNames[module.second][length] = '\0';
        }
        gModuleNamesSet = true;
    }
}

void CrashDump::fileTitle(QString const& title, char* out, std::size_t size)
{
    if (size == 0)
        return;
    QByteArray const bytes = Context::crunchName(title).toUtf8();
    std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(bytes.size()), size - 1);
    // Never cut a character in two.
    while (length > 0 && length < static_cast<std::size_t>(bytes.size()) &&
           (static_cast<unsigned char>(bytes.at(static_cast<qsizetype>(length))) & 0xC0) == 0x80)
        --length;
    std::memcpy(out, bytes.constData(), length);
    out[length] = '\0';
}

char const* CrashDump::versionText()
{
    return VERSION_TEXT;
}

void CrashDump::write(int signalNumber)
{
    if (tGuardDepth <= 0 || gHaveDumped.load() || gDumpDirectory[0] == '\0')
        return;
    while (gDumpBusy.test_and_set())
        ;
    Platform::crashMakeDirectory(gDumpDirectory);
    Context const* const context = Context::object();
    Platform::CrashTimeS const now = Platform::crashLocalTime();

    char path[PATH_SIZE];
    std::size_t used = 0;
    path[0] = '\0';
    appendText(path, used, sizeof path, gDumpDirectory);
    appendText(path, used, sizeof path, "/");
    appendText(path, used, sizeof path, context != nullptr ? context->matDumpTitle : "Unknown");
    appendText(path, used, sizeof path, "-");
    appendText(path, used, sizeof path, VERSION_TEXT);
    appendText(path, used, sizeof path, "-");
    appendNumber(path, used, sizeof path, static_cast<unsigned>(now.miYear), 4);
    appendNumber(path, used, sizeof path, static_cast<unsigned>(now.miMonth), 2);
    appendNumber(path, used, sizeof path, static_cast<unsigned>(now.miDay), 2);
    appendText(path, used, sizeof path, "-");
    appendNumber(path, used, sizeof path, static_cast<unsigned>(now.miHour), 2);
    appendNumber(path, used, sizeof path, static_cast<unsigned>(now.miMinute), 2);
    appendNumber(path, used, sizeof path, static_cast<unsigned>(now.miSecond), 2);
    appendText(path, used, sizeof path, "-");
    appendNumber(path, used, sizeof path, Platform::crashProcessId(), 0);
    appendText(path, used, sizeof path, "-");
    appendNumber(path, used, sizeof path, Platform::crashThreadId(), 0);
    std::size_t const stem = used;

    appendText(path, used, sizeof path, ".bt");
    int const backtrace = Platform::crashCreateFile(path);
    if (backtrace >= 0) {
        {
            Output out(backtrace);
            out.put("Signal ");
            char number[32];
            out.put(number, digits(static_cast<unsigned>(signalNumber), 10, number));
            out.put('\n');
        }
        Platform::crashWriteBacktrace(backtrace);
        Platform::crashClose(backtrace);
        gHaveDumped.store(true);
    }

    if (context != nullptr) {
        used = stem;
        path[used] = '\0';
        appendText(path, used, sizeof path, ".tra");
        int const traceDump = Platform::crashCreateFile(path);
        if (traceDump >= 0) {
            {
                Output out(traceDump);
                out.put(TRACE_HEADER);
                writeRecords(out, context->moTrace.getBufferAddress(), context->moTrace.getBufferSize());
            }
            Platform::crashClose(traceDump);
        }
    }
    gDumpBusy.clear();
}

} // namespace Quarn
