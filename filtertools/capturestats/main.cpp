// capturestats: reads a whole capture log and prints, per file path, the bytes
// written to it and how many operations of each kind touched it, as one XML
// document (the analysis file) on standard output.

#include "filtertools/logrecord.h"

#include "baselibrary/commandline.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
// Kinds below this pad their names to 16 columns, the others to 17.
constexpr std::uint32_t FIRST_WINDOWS_KIND = 300;
// Handled by kindName itself, ahead of the lookup in the kind table.
constexpr std::int32_t BLOCKED_KIND = 999;

// What the log says about one path.
struct PathStatistics {
    std::int64_t totalWrites = 0;
    // Keyed by kind, so the operations of a path are printed in ascending order of their code.
    std::map<std::int32_t, std::uint64_t> operations;
};

// The log being read, and how far into it the reader has come.
struct LogInput {
    std::FILE* file;
    // Compared with the value saved at the start of a record: equal at the end of the file means
    // the log stopped between two records, larger means it stopped inside one.
    std::uint64_t position;
    bool failed;
    // Set afresh by each read that does not fail, so it tells whether the latest one found nothing
    // more.
    bool ended;
};

// Delivers what the file holds; 0 at its end.
int readAvailable(void* context, void* destination, unsigned int count)
{
    LogInput* input = static_cast<LogInput*>(context);
    std::size_t const got = std::fread(destination, 1, count, input->file);
    // An error counts only when nothing was delivered. Bytes that arrived before the error are
    // still handed on.
    if (got == 0 && std::ferror(input->file) != 0) {
        input->failed = true;
        return -1;
    }
    input->ended = got == 0;
    input->position += got;
    return static_cast<int>(got);
}

std::string padded(char const* name, std::int32_t kind)
{
    std::string text(name);
    // The cast keeps the comparison signed. Compared as unsigned, a kind of -1 would become a huge
    // number and get the wider column. "Blocked" with kind 999 gets 10 spaces to reach 17; a name
    // already as wide as the column is left whole.
    std::size_t const width = kind >= static_cast<std::int32_t>(FIRST_WINDOWS_KIND) ? 17 : 16;
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

// The padded name of a kind; "NOT FOUND" for a kind the table lacks.
std::string kindName(std::int32_t kind)
{
    if (kind == BLOCKED_KIND)
        return padded("Blocked", kind);
    // Kinds are kept as signed numbers, so a very large packet type arrives here negative. It is
    // not looked up and ends as not found.
    LogKind const* row = kind >= 0 ? logRecordKind(static_cast<std::uint32_t>(kind)) : nullptr;
    // Passing -1 selects the 16-column width whatever the kind was, so "NOT FOUND" is always
    // followed by 7 spaces.
    if (row == nullptr)
        return padded("NOT FOUND", -1);
    return padded(row->symbol, kind);
}

// Makes a path fit to stand as XML text. Each input character is looked at once, so the ampersands
// that the replacements bring in are not escaped again. Other bytes pass through unchanged.
std::string escaped(std::string const& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '"':
            out += "&quot;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Gathers the statistics of a log. Records must be added in log order, because many of them carry
// only a file id, and its path is known only from a create record added earlier. Printing changes
// nothing.
class CaptureStatistics {
public:
    // Counts one decoded record.
    void add(LogRecord const& record)
    {
        // Stays empty for a record that is not to be counted; the check after the switch relies on
        // that.
        std::string path;
        std::int64_t written = 0;
        LogItem const& item = record.item;
        switch (record.packetType) {
        case ePacketCreateWin:
            path = text(item.createWin.path.path);
            // emplace leaves an existing entry alone. If id 7 is created as /a and later as /b,
            // the second create is counted under /b, while later records with only the id still go
            // to /a.
            mtFileIds.emplace(static_cast<std::int32_t>(item.createWin.fileId), path);
            break;
        case ePacketWritePathWin:
            // This kind brings its own path, so it is counted even when no create record for the
            // file is in the log.
            path = text(item.writePathWin.path.path);
            written = static_cast<std::int64_t>(item.writePathWin.length);
            break;
        case ePacketWrite:
            path = pathOf(item.write.fileId);
            written = static_cast<std::int64_t>(item.write.length);
            break;
        case ePacketClose:
        case ePacketTruncateWin:
        case ePacketResyncReqdWin:
        case ePacketSetValidLengthWin:
            path = pathOf(item.fileId.fileId);
            break;
        default:
            // The remaining kinds that name their file by id form one range, both ends included.
            // Kinds outside it and not listed above, such as messages, keep the empty path.
            if (record.packetType >= ePacketRenameWin && record.packetType <= ePacketGetFsctlWin)
                path = pathOf(item.fileId.fileId);
            break;
        }
        // Also reached when the path was null or the id has no create record in the log. Returning
        // before the map access matters, since indexing would add an entry with an empty name to
        // the output.
        if (path.empty())
            return;
        // Indexing creates the entry, with zero counts, the first time a path is seen.
        PathStatistics& statistics = mtPaths[path];
        if (written > 0)
            statistics.totalWrites += written;
        // A write of length 0 is still counted as an operation, though it adds nothing to the
        // total.
        ++statistics.operations[static_cast<std::int32_t>(record.packetType)];
    }

    void print(std::FILE* out) const
    {
        std::fputs("<LOG_ANALYSIS>\n", out);
        // Both maps are sorted, so the same log gives the same text each time. With no paths only
        // the outer element is printed.
        for (auto const& [path, statistics] : mtPaths) {
            std::fprintf(out, "\t<PATH>\n\t\t<NAME>%s</NAME>\n", escaped(path).c_str());
            std::fprintf(out, "\t\t<TOTAL_WRITES>%lld</TOTAL_WRITES>\n",
                         static_cast<long long>(statistics.totalWrites));
            std::fputs("\t\t<OPERATIONS>\n", out);
            for (auto const& [kind, count] : statistics.operations)
                std::fprintf(out,
                             "\t\t\t<OP>\n\t\t\t\t<CODE>%d</CODE>\n\t\t\t\t<STRING>%s</STRING>\n"
                             "\t\t\t\t<VALUE>%llu</VALUE>\n\t\t\t</OP>\n",
                             kind, kindName(kind).c_str(), static_cast<unsigned long long>(count));
            std::fputs("\t\t</OPERATIONS>\n\t</PATH>\n", out);
        }
        std::fputs("</LOG_ANALYSIS>\n", out);
    }

private:
    // A std::string must not be built from a null pointer; an empty text makes add drop the record
    // instead.
    static char const* text(char const* value) { return value != nullptr ? value : ""; }

    std::string pathOf(std::uint32_t fileId) const
    {
        // The id is converted exactly as it was when stored, or ids with the top bit set would not
        // be found.
        auto const found = mtFileIds.find(static_cast<std::int32_t>(fileId));
        return found != mtFileIds.end() ? found->second : std::string();
    }

    // The first path a WIN CREATE gave each file id.
    std::map<std::int32_t, std::string> mtFileIds;
    // Ordered by the paths' bytes.
    std::map<std::string, PathStatistics> mtPaths;
};

void usage(std::FILE* out, char const* program) { std::fprintf(out, "Usage: %s logfile [c]\n", program); }

} // namespace

int main(int argc, char** argv)
{
    char const* const program = argc > 0 ? argv[0] : "capturestats";
    // Help is recognised only as the sole argument; next to others it goes through the checks
    // below.
    if (argc == 2 && Quarn::CommandLine::isHelp(argv[1])) {
        usage(stdout, program);
        return EXIT_OK;
    }
    if (argc < 2) {
        usage(stderr, program);
        return EXIT_FAILED;
    }
    // It takes no options: a file whose name starts with "-" is given as "./-name".
    for (int i = 1; i < argc; ++i) {
        // A lone "-" is let through as a file name. The loop runs before any file is opened, so a
        // refused command line cannot empty an existing copy.
        if ((argv[i][0] == '-' && argv[i][1] != '\0') || i > 2) {
            std::fprintf(stderr, "error: %s\n", Quarn::CommandLine::refusal(argv[i]).c_str());
            usage(stderr, program);
            return Quarn::CommandLine::EXIT_USAGE;
        }
    }
    std::FILE* log = std::fopen(argv[1], "rb");
    if (log == nullptr) {
        std::fprintf(stderr, "Unable to open log file %s\n", argv[1]);
        return EXIT_FAILED;
    }
    std::FILE* copy = nullptr;
    if (argc == 3) {
        // Opening for writing empties the file, so this waits until the log is known to open.
        copy = std::fopen(argv[2], "wb");
        if (copy == nullptr) {
            std::fprintf(stderr, "Unable to create log output file %s\n", argv[2]);
            std::fclose(log);
            return EXIT_FAILED;
        }
        // Unbuffered, a failed write shows at the record it concerns and not only when the file is
        // closed.
        std::setvbuf(copy, nullptr, _IONBF, 0);
    }

    CaptureStatistics statistics;
    LogInput input{log, 0, false, false};
    LogRecordReader const reader{readAvailable, &input};
    LogSegments segments;
    // Made of 64-bit words so that the start is aligned for the LogRecord it is read as below.
    std::unique_ptr<std::uint64_t[]> buffer;
    unsigned int bufferSize = 0;
    int status = EXIT_OK;
    for (std::uint64_t count = 0;; ++count) {
        std::uint64_t const start = input.position;
        unsigned int size = 0;
        int result = logRecordReadHeader(&size, &reader, &segments);
        unsigned int tableOffset = 0;
        if (result == eLogRecordOk) {
            // The buffer is reused and only ever grows. Old contents need not be kept, because
            // each record is received anew. Adding 7 rounds up: 41 bytes take 6 words.
            if (size > bufferSize) {
                buffer.reset(new std::uint64_t[(size + 7) / 8]);
                bufferSize = size;
            }
            result = logRecordReceive(&tableOffset, &reader, &segments, buffer.get(), nullptr, nullptr);
            if (result == eLogRecordOk)
                result = logRecordIndex(buffer.get(), nullptr, nullptr);
        }
        // The status is left alone here, so a log that breaks off still gives exit code 0; the
        // message on stderr is the only sign. A clean end between records prints no message.
        if (result != eLogRecordOk) {
            // The end of the log, or a record that cannot be read: the
            // statistics of the records before it are printed all the same.
            if (input.failed)
                std::fprintf(stderr, "Error reading log file %s\n", argv[1]);
            else if (input.ended && input.position != start)
                std::fprintf(stderr, "Record %llu at offset %llu is cut short by the end of the file\n",
                             static_cast<unsigned long long>(count), static_cast<unsigned long long>(start));
            else if (!input.ended)
                std::fprintf(stderr, "Record %llu at offset %llu cannot be read (code %d)\n",
                             static_cast<unsigned long long>(count), static_cast<unsigned long long>(start),
                             result);
            break;
        }
        if (copy != nullptr) {
            // The packed record lies at the end of the buffer, from tableOffset to size. Writing
            // just that part makes the copy match the log byte for byte.
            unsigned int const packed = size - tableOffset;
            if (std::fwrite(reinterpret_cast<char const*>(buffer.get()) + tableOffset, 1, packed, copy) != packed) {
                std::fprintf(stderr, "Unable to write log output file %s\n", argv[2]);
                std::fclose(copy);
                // Copying ends but counting goes on. The null pointer keeps later records, and the
                // close after the loop, away from the stream that was just closed.
                copy = nullptr;
                status = EXIT_FAILED;
            }
        }
        // Reached only by records that passed all three library calls.
        statistics.add(*reinterpret_cast<LogRecord const*>(buffer.get()));
    }
    std::fclose(log);
    if (copy != nullptr && std::fclose(copy) != 0) {
        std::fprintf(stderr, "Unable to write log output file %s\n", argv[2]);
        status = EXIT_FAILED;
    }
    statistics.print(stdout);
    // Output to stdout may still be buffered, so a full disk might show only at this flush; the
    // exit code has to reflect it.
    if (std::fflush(stdout) != 0)
        status = EXIT_FAILED;
    return status;
}
