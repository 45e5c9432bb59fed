#ifndef QUARN_BUFFEREDFILE_H
#define QUARN_BUFFEREDFILE_H

#include "baselibrary/buffer.h"
#include "baselibrary/rawfile.h"

namespace Quarn {

// A RawFile with one memory buffer used either as read-ahead or as
// write-behind, and seeks deferred until the next transfer.
//
// The logical position is the pending position while a seek is pending, and
// otherwise the file offset plus the buffer's position. In read use the buffer
// holds the file's bytes from the file offset on; in write use (writing flag
// set) its size is the buffer size and the bytes before its position belong at
// the file offset and are not yet in the file. A failed write-out keeps those
// bytes in the buffer and is reported by the operation that needed it.
// One thread at a time.
class BufferedFile : public RawFile {
public:
    explicit BufferedFile(unsigned bufferSize = 32768);
    BufferedFile(QString const& path, Mode mode, unsigned bufferSize = 32768);
    ~BufferedFile() override;

    bool create(QString const& path, Mode mode) override;
    bool open(QString const& path, Mode mode) override;
    // False also when bytes still buffered could not be written out; the
    // handle is closed in any case.
    bool close() override;
    bool read(Extent& extent) override;
    unsigned read(void* data, unsigned n) override;
    bool write(Extent const& extent) override;
    unsigned write(void const* data, unsigned n) override;
    std::uint64_t getPosition() const override;
    bool setPosition(std::int64_t offset, Where where) override;
    bool truncate(std::uint64_t size, bool validData) override;
    std::uint64_t size() const override;
    bool sync() override;

private:
    void resetState();
    void emptyBuffer();
    bool flush();
    bool load();

    Buffer moBuffer;
    unsigned muiBufferSize;
    std::uint64_t muiFileOffset;
    bool mbWriting;
    bool mbSeekPending;
    std::uint64_t muiPendingPosition;
};

} // namespace Quarn

#endif
