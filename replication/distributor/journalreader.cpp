/*
 * Serves small reads out of a page-aligned buffer, while a read as large as the buffer goes
 * straight into the caller's memory. Position and buffer move independently: setting a position
 * touches nothing, and a refill happens only when a read or peek needs bytes the buffer lacks.
 */
#include "replication/distributor/journalreader.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

unsigned wholePages(unsigned bytes)
{
    // Rounds up, and gives a request for nothing one page: 5000 becomes (5000 + 4095) / 4096 = 2
    // pages, 8192 bytes.
    unsigned const pages = std::max(1u, (bytes + JournalReader::PAGE_SIZE - 1) / JournalReader::PAGE_SIZE);
    return pages * JournalReader::PAGE_SIZE;
}

} // namespace

JournalReader::JournalReader(unsigned bufferSize)
    : muiBufferSize(wholePages(bufferSize)),
      mpcBuffer(static_cast<char*>(::operator new(muiBufferSize, std::align_val_t{PAGE_SIZE}))), mulBufferStart(0),
      muiFilled(0), mulPosition(0)
{
}

JournalReader::~JournalReader() { ::operator delete(mpcBuffer, std::align_val_t{PAGE_SIZE}); }

bool JournalReader::open(QString const& path)
{
    // Forgets the previous file's bytes and position, which would otherwise be served as the new
    // file's.
    close();
    return moFile.open(path, Quarn::RawFile::eReadOnlySequential);
}

void JournalReader::close()
{
    moFile.close();
    mulBufferStart = 0;
    muiFilled = 0;
    mulPosition = 0;
}

void JournalReader::setPosition(std::uint64_t position) { mulPosition = position; }

bool JournalReader::fill()
{
    mulBufferStart = mulPosition - mulPosition % PAGE_SIZE;
    // Zeroed before the read, so that a failed one leaves no old bytes that seem to belong to the
    // new start.
    muiFilled = 0;
    std::int64_t const got = moFile.readAt(mpcBuffer, muiBufferSize, mulBufferStart);
    if (got < 0)
        return false;
    muiFilled = static_cast<unsigned>(got);
    return true;
}

std::int64_t JournalReader::readThrough(void* destination, unsigned n)
{
    char* const out = static_cast<char*>(destination);
    unsigned done = 0;
    while (done < n) {
        if (mulPosition >= mulBufferStart && mulPosition - mulBufferStart < muiFilled) {
            unsigned const at = static_cast<unsigned>(mulPosition - mulBufferStart);
            unsigned const count = std::min(n - done, muiFilled - at);
            std::memcpy(out + done, mpcBuffer + at, count);
            done += count;
            mulPosition += count;
            continue;
        }
        unsigned const left = n - done;
        if (left >= muiBufferSize) {
            // Too large to pass through the buffer: straight into place.
            std::int64_t const got = moFile.readAt(out + done, left, mulPosition);
            if (got < 0)
                return done == 0 ? -1 : static_cast<std::int64_t>(done);
            done += static_cast<unsigned>(got);
            mulPosition += static_cast<std::uint64_t>(got);
            break;
        }
        if (!fill())
            return done == 0 ? -1 : static_cast<std::int64_t>(done);
        // Even a fresh fill does not reach the position: this is the end of the file so far.
        if (mulPosition - mulBufferStart >= muiFilled)
            break;
    }
    return done;
}

unsigned JournalReader::peek(void* destination, unsigned n)
{
    // After a fill the position may lie up to 4095 bytes into the buffer, so one fill can be
    // relied on for this much only.
    n = std::min(n, muiBufferSize - PAGE_SIZE);
    bool const held = mulPosition >= mulBufferStart && mulPosition - mulBufferStart + n <= muiFilled;
    if (!held && !fill())
        return 0;
    if (mulPosition - mulBufferStart >= muiFilled)
        return 0;
    unsigned const at = static_cast<unsigned>(mulPosition - mulBufferStart);
    unsigned const count = std::min(n, muiFilled - at);
    std::memcpy(destination, mpcBuffer + at, count);
    return count;
}
