#ifndef REPLICATION_REPOSITORY_DEDUPFILE_H
#define REPLICATION_REPOSITORY_DEDUPFILE_H

#include "baselibrary/bufferedfile.h"
#include "baselibrary/rawfile.h"

#include <QString>

#include <cstdint>

// A list of stream ids waiting for deduplication: u64 little-endian ids in
// the order they were queued. In a store's snapshot directory, "dedup" is the
// current file, being filled, and "dedup" with an instance as 10 digits is a
// sealed file waiting for the deduplication of that snapshot.
//
// No lock: the current file is used by the store's writer side and a sealed
// one by the deduplication thread alone. The read file serves reading, the
// write file appending; instance 0 names the current file.
class DedupFile {
public:
    static constexpr unsigned ENTRY_SIZE = 8;

    DedupFile();
    ~DedupFile();
    DedupFile(DedupFile const&) = delete;
    DedupFile& operator=(DedupFile const&) = delete;

    static QString fileName(std::uint32_t instance);
    // The instance of a sealed file's name, 0 for any other name.
    static std::uint32_t instanceOf(QString const& name);
    static bool isCurrent(QString const& name);

    bool openForRead(QString const& directory, std::uint32_t instance);
    bool openForAppend(QString const& directory);
    bool append(std::uint64_t streamId);
    bool read(std::uint64_t& streamId);
    bool seek(std::uint64_t position);
    // Where the id read last starts.
    std::uint64_t lastReadPosition() const;
    bool reset();
    // Closes the current file, gives it the instance's name and starts a new
    // empty current file, open for appending.
    bool seal(std::uint32_t instance);
    bool remove();
    bool close();

    QString const& path() const { return msPath; }
    std::uint32_t instance() const { return muiInstance; }

private:
    QString msPath;
    std::uint32_t muiInstance;
    Quarn::BufferedFile moReadFile;
    Quarn::RawFile moWriteFile;
};

#endif
