#ifndef QUARN_RAWFILE_H
#define QUARN_RAWFILE_H

#include "baselibrary/extent.h"
#include "platform/fileapi.h"

#include <QString>

#include <cstdint>

namespace Quarn {

class Trace;

// One open system file with an explicit mode and 64-bit position, the last
// error of a failed call and an optional delete-on-close. Every read and write
// is one system call; nothing is buffered here. Transfer and position
// operations are virtual so that structures written against RawFile run
// unchanged on a BufferedFile.
//
// Invariants: path() is empty and mode() is eClosed exactly while no handle is
// open; lastError() keeps the last failure until the next one (a success never
// clears it); delete-on-close is false after every close. One thread at a
// time; two objects may open one file at once (opens share reading and
// writing).
class RawFile {
public:
    enum Mode : int {
        eClosed = 0,
        eReadOnly = 1,
        eReadWrite = 2,
        eReadOnlyRandom = 3,
        eReadWriteRandom = 4,
        eReadOnlySequential = 5,
        eReadWriteSequential = 6,
        eReadOnlyUnbuffered = 7,
        eReadWriteUnbuffered = 8
    };

    enum Where : int { eStart = 1, eCurrent = 2, eEnd = 3 };

    RawFile();
    RawFile(QString const& path, Mode mode);
    virtual ~RawFile();

    virtual bool create(QString const& path, Mode mode);
    virtual bool open(QString const& path, Mode mode);
    virtual bool close();
    virtual bool read(Extent& extent);
    virtual unsigned read(void* data, unsigned n);
    virtual bool write(Extent const& extent);
    virtual unsigned write(void const* data, unsigned n);
    virtual std::uint64_t getPosition() const;
    virtual bool setPosition(std::int64_t offset, Where where);
    // Transfers at an offset from the start of the file that neither move the
    // position nor pass through a derived class's buffering. readAt gives the
    // bytes read, fewer than n only at the end of the file, or -1 on failure;
    // writeAt is true when all n bytes were written.
    std::int64_t readAt(void* data, unsigned n, std::uint64_t offset);
    bool writeAt(void const* data, unsigned n, std::uint64_t offset);
    // Tells the system's cache that reads come in no order from here on: it
    // reads no further than asked.
    void adviseRandomAccess();
    virtual bool truncate(std::uint64_t size, bool validData);
    // Gives the disk space of bytes [offset, offset + length) back; they read
    // as zeros until written again. Fails with lastError() ==
    // Platform::errorNotSupported() where the file system cannot.
    bool releaseSpace(std::uint64_t offset, std::uint64_t length);
    virtual std::uint64_t size() const;
    virtual RawFile* clone(Mode mode);
    // Writes the data written so far through to the disk.
    virtual bool sync();

    bool deleteOnClose();
    unsigned lastError() const { return muiLastError; }
    QString const& path() const { return msPath; }
    Mode mode() const { return meMode; }

    static QString volume(QString const& path);

    explicit operator bool() const { return mhFile != Platform::invalidFile; }

protected:
    void setLastError(unsigned error) const { muiLastError = error; }

private:
    RawFile(RawFile const&) = delete;
    RawFile& operator=(RawFile const&) = delete;

    bool openFile(QString const& path, Mode mode, bool create);
    // One system transfer; failed tells an error from the end of the file.
    // Derived classes' overrides are never reached from here.
    unsigned readOnce(void* data, unsigned n, bool& failed);
    unsigned writeOnce(void const* data, unsigned n);

    Platform::FileHandle mhFile;
    mutable unsigned muiLastError;
    QString msPath;
    bool mbDeleteOnClose;
    Mode meMode;
};

Trace& operator<<(Trace& trace, RawFile::Mode mode);
Trace& operator<<(Trace& trace, RawFile::Where where);

} // namespace Quarn

#endif
