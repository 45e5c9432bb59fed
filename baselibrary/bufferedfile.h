#ifndef QUARN_BUFFEREDFILE_H
#define QUARN_BUFFEREDFILE_H

#include "baselibrary/buffer.h"
#include "baselibrary/rawfile.h"

namespace Quarn {

// A RawFile with one memory buffer used either as read-ahead or as
// write-behind, and seeks deferred until the next transfer.
//
// Where the caller stands in the file is the target of a seek not yet made,
// if there is one, else the file offset with the buffer's position added.
// While reading, the buffer mirrors the file from the file offset onward.
// While writing (the writing flag), the buffer spans its whole size, and what
// lies before its position still has to go to the file at the file offset.
// Bytes that could not be written out stay buffered, and the call that needed
// them to reach the file reports the failure.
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
