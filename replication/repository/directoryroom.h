#ifndef REPLICATION_REPOSITORY_DIRECTORYROOM_H
#define REPLICATION_REPOSITORY_DIRECTORYROOM_H

#include <cstdint>
#include <unordered_map>
#include <vector>

// What a store's inserts have learnt of its directories' pages: for each
// directory, the room of its first pages, each as the largest entry the page
// could still take when it was last read or written. An insert passes over a
// page whose room is known to be too small without reading it, and reads and
// scans every other page as before, so the entry lands where a scan from the
// first page would put it as long as every change that frees room in a page,
// or drops pages, forgets its directory. The rooms of a directory always
// describe a run of pages from its first one. Only a hint: what is placed is
// decided on the page read. No lock: the store serialises its directory
// changes.
class DirectoryRoom {
public:
    // The first page from `from` on, short of pages, that may take an entry
    // of needed bytes (pages is the directory's page count).
    std::uint64_t nextPage(std::uint64_t directory, std::uint64_t from, std::uint64_t pages, unsigned needed);
    // The room of one page, just read or written whole; a page past the run
    // known is not kept.
    void note(std::uint64_t directory, std::uint64_t page, unsigned room);
    void forget(std::uint64_t directory);
    void clear();

private:
    // Beyond this many directories the rooms start again from none, so
    // that a store with many directories keeps no more than a few MB.
    static constexpr std::size_t MAXIMUM_DIRECTORIES = 16384;

    std::unordered_map<std::uint64_t, std::vector<std::uint16_t>> mtRooms;
};

#endif
