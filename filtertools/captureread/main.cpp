// captureread: prints a capture log record by record, optionally following a
// log that is still being written and copying every record to a second file.

#include "filtertools/logrecord.h"

#include <boost/program_options.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace po = boost::program_options;

namespace {

char const USAGE[] = "usage: captureread [options]\n";
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr auto FOLLOW_PAUSE = std::chrono::milliseconds(100);

// The log being read, and how far into it the reader has come.
struct LogInput {
    std::FILE* file;
    std::uint64_t position;
    bool failed;
    // A read found nothing more (only the no-wait reader ever does).
    bool ended;
};

// Delivers what the file holds now; 0 at its end.
int readAvailable(void* context, void* destination, unsigned int count)
{
    LogInput* input = static_cast<LogInput*>(context);
    std::size_t const got = std::fread(destination, 1, count, input->file);
    if (got == 0 && std::ferror(input->file) != 0) {
        input->failed = true;
        return -1;
    }
    input->ended = got == 0;
    input->position += got;
    return static_cast<int>(got);
}

// Delivers the whole count, waiting at the end of the file for the writer to
// add more; -1 on a read error.
int readWaiting(void* context, void* destination, unsigned int count)
{
    LogInput* input = static_cast<LogInput*>(context);
    unsigned char* at = static_cast<unsigned char*>(destination);
    unsigned int done = 0;
    while (done < count) {
        std::size_t const got = std::fread(at + done, 1, count - done, input->file);
        done += static_cast<unsigned int>(got);
        input->position += got;
        if (done == count)
            break;
        if (std::ferror(input->file) != 0) {
            input->failed = true;
            return -1;
        }
        std::clearerr(input->file);
        std::this_thread::sleep_for(FOLLOW_PAUSE);
    }
    return static_cast<int>(done);
}

// A record buffer kept across records, 8-byte aligned, grown when a record
// needs more.
class RecordBuffer {
public:
    void* reserve(unsigned int size)
    {
        if (size > muiSize) {
            mpoWords.reset(new std::uint64_t[(size + 7) / 8]);
            muiSize = size;
        }
        return mpoWords.get();
    }

private:
    std::unique_ptr<std::uint64_t[]> mpoWords;
    unsigned int muiSize = 0;
};

int readLog(std::string const& logPath, std::string const& outputPath, bool wait, bool bufferSizes)
{
    std::FILE* log = std::fopen(logPath.c_str(), "rb");
    if (log == nullptr) {
        std::printf("Unable to open log file %s\n", logPath.c_str());
        return EXIT_FAILED;
    }
    std::FILE* output = nullptr;
    if (!outputPath.empty()) {
        output = std::fopen(outputPath.c_str(), "wb");
        if (output == nullptr) {
            std::printf("Unable to create log output file %s\n", outputPath.c_str());
            std::fclose(log);
            return EXIT_FAILED;
        }
        // A copy is complete up to the last record even when the tool is
        // stopped while following.
        std::setvbuf(output, nullptr, _IONBF, 0);
    }

    LogInput input{log, 0, false, false};
    LogRecordReader const reader{wait ? readWaiting : readAvailable, &input};
    LogSegments segments;
    RecordBuffer buffer;
    char itemText[LOG_ITEM_TEXT_SIZE];
    char headerText[LOG_HEADER_TEXT_SIZE];
    int status = EXIT_OK;
    for (std::uint64_t count = 0;; ++count) {
        std::uint64_t const start = input.position;
        unsigned int size = 0;
        int result = logRecordReadHeader(&size, &reader, &segments);
        if (result == eLogRecordOk) {
            void* record = buffer.reserve(size);
            unsigned int tableOffset = 0;
            result = logRecordReceive(&tableOffset, &reader, &segments, record, nullptr, nullptr);
            if (result == eLogRecordOk)
                result = logRecordIndex(record, itemText, headerText);
            if (result == eLogRecordOk) {
                // The copy is written before the line is shown, so whoever
                // sees the line finds the record in the copy.
                if (output != nullptr) {
                    unsigned int const packed = size - tableOffset;
                    char const* bytes = static_cast<char const*>(record) + tableOffset;
                    if (std::fwrite(bytes, 1, packed, output) != packed) {
                        std::fflush(stdout);
                        std::fprintf(stderr, "Unable to write log output file %s\n", outputPath.c_str());
                        status = EXIT_FAILED;
                        break;
                    }
                }
                std::size_t const length = std::char_traits<char>::length(itemText);
                if (length > 0)
                    std::printf("%d - %s\n", static_cast<int>(length), itemText);
                if (bufferSizes)
                    std::printf("%d %d %d\n", static_cast<int>(segments.segment[0].length),
                                static_cast<int>(segments.segment[1].length),
                                static_cast<int>(size - LOG_RECORD_SIZE));
                if (wait)
                    std::fflush(stdout);
                continue;
            }
        }
        // The end of the log, or a record that cannot be read: what came
        // before it has been printed and copied.
        std::fflush(stdout);
        if (input.failed) {
            std::fprintf(stderr, "Error reading log file %s\n", logPath.c_str());
            status = EXIT_FAILED;
        } else if (input.ended && input.position == start) {
            // A clean end on a record boundary.
        } else if (input.ended) {
            std::fprintf(stderr, "Record %llu at offset %llu is cut short by the end of the file\n",
                         static_cast<unsigned long long>(count), static_cast<unsigned long long>(start));
            status = EXIT_FAILED;
        } else {
            std::fprintf(stderr, "Record %llu at offset %llu cannot be read (code %d)\n",
                         static_cast<unsigned long long>(count), static_cast<unsigned long long>(start), result);
            status = EXIT_FAILED;
        }
        break;
    }
    std::fclose(log);
    if (output != nullptr && std::fclose(output) != 0 && status == EXIT_OK) {
        std::fprintf(stderr, "Unable to write log output file %s\n", outputPath.c_str());
        status = EXIT_FAILED;
    }
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    po::options_description options("Allowed options", 80);
    try {
        // clang-format off
        options.add_options()
            ("logfile,f", po::value<std::string>(), "set log file")
            ("output,o", po::value<std::string>(), "binary output file")
            ("nowait,n", "no waiting")
            ("buffersizes,d", "display buffer sizes")
            ("help,h", "product help message");
        // clang-format on
        po::variables_map values;
        try {
            po::store(po::parse_command_line(argc, argv, options), values);
            po::notify(values);
        } catch (po::error const& error) {
            std::cerr << "error: " << error.what() << "\n" << USAGE << options << "\n";
            return EXIT_FAILED;
        }
        if (values.count("help") != 0) {
            std::cout << USAGE << options << "\n";
            return EXIT_OK;
        }
        if (values.count("logfile") == 0) {
            std::printf("Log file must be specified.  Use --help for command line options.\n");
            return EXIT_FAILED;
        }
        std::string const output = values.count("output") != 0 ? values["output"].as<std::string>() : std::string();
        return readLog(values["logfile"].as<std::string>(), output, values.count("nowait") == 0,
                       values.count("buffersizes") != 0);
    } catch (std::exception const& error) {
        std::cerr << "error: " << error.what() << "\n";
        return EXIT_FAILED;
    } catch (...) {
        std::cerr << "Exception of unknown type!\n";
        return EXIT_FAILED;
    }
}
