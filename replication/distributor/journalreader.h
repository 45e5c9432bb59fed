#ifndef REPLICATION_DISTRIBUTOR_JOURNALREADER_H
#define REPLICATION_DISTRIBUTOR_JOURNALREADER_H

#include "baselibrary/rawfile.h"

#include <QString>

#include <cstdint>
#include <cstring>

// The journal collector's reader of one journal file, front to back from a
// starting position, through a page-aligned buffer that is always filled
// from a page-aligned offset of the file: the kernel then copies whole pages
// onto whole pages (a buffer a few bytes past a page boundary, where the
// allocator puts a large block, makes that copy several times slower on some
// processors). At the end of what the file holds a read gives what there is;
// a later read sees what the writer has appended since.
//
// Invariants: the buffer holds the file's bytes from mulBufferStart (a
// multiple of the page size) for muiFilled bytes; the position may lie
// anywhere. One thread at a time.
class JournalReader {
public:
    static constexpr unsigned PAGE_SIZE = 4096;

    // The buffer size is rounded up to whole pages.
    explicit JournalReader(unsigned bufferSize);
    ~JournalReader();
    JournalReader(JournalReader const&) = delete;
    JournalReader& operator=(JournalReader const&) = delete;

    bool open(QString const& path);
    void close();
    // Where the next read starts.
    void setPosition(std::uint64_t position);
    std::uint64_t position() const { return mulPosition; }
    std::uint64_t size() const { return moFile.size(); }
    unsigned lastError() const { return moFile.lastError(); }

    // Copies up to n bytes from the position and moves past them. Answers
    // the count, fewer than n only at the end of the file's bytes so far, or
    // -1 when the file could not be read and nothing was copied.
    std::int64_t read(void* destination, unsigned n)
    {
        // Most reads are of bytes the buffer holds.
        if (mulPosition >= mulBufferStart && mulPosition - mulBufferStart + n <= muiFilled) {
            std::memcpy(destination, mpcBuffer + (mulPosition - mulBufferStart), n);
            mulPosition += n;
            return n;
        }
        return readThrough(destination, n);
    }

    // Copies up to n bytes (at most a buffer's worth) from the position
    // without moving past them: the count, fewer at the end of the file's
    // bytes so far or when the file cannot be read.
    unsigned peek(void* destination, unsigned n);

private:
    std::int64_t readThrough(void* destination, unsigned n);
    bool fill();

    Quarn::RawFile moFile;
    unsigned const muiBufferSize;
    char* const mpcBuffer;
    std::uint64_t mulBufferStart;
    unsigned muiFilled;
    std::uint64_t mulPosition;
};

#endif
