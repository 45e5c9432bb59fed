/*
 * Remembers how much room the leading pages of each directory have. An insert asks nextPage()
 * where to look and reports what it saw through note(), and forget() drops a directory whose
 * record may be stale.
 */
#include "replication/repository/directoryroom.h"

#include <algorithm>

std::uint64_t DirectoryRoom::nextPage(std::uint64_t directory, std::uint64_t from, std::uint64_t pages,
                                      unsigned needed)
{
    auto const found = mtRooms.find(directory);
    if (found == mtRooms.end())
        return from;
    std::vector<std::uint16_t>& rooms = found->second;
    // Pages taken away elsewhere take their rooms with them.
    if (rooms.size() > pages)
        rooms.resize(static_cast<std::size_t>(pages));
    // Rooms {0, 40, 200} with 64 bytes needed from page 0 give page 2; with 300 needed they give
    // page 3, the first page nothing is known of.
    std::uint64_t page = from;
    while (page < rooms.size() && rooms[static_cast<std::size_t>(page)] < needed)
        ++page;
    return page;
}

void DirectoryRoom::note(std::uint64_t directory, std::uint64_t page, unsigned room)
{
    auto found = mtRooms.find(directory);
    if (found == mtRooms.end()) {
        // A run can only begin at page 0, or its indexes would not be page numbers.
        if (page != 0)
            return;
        if (mtRooms.size() >= MAXIMUM_DIRECTORIES)
            mtRooms.clear();
        found = mtRooms.emplace(directory, std::vector<std::uint16_t>()).first;
    }
    std::vector<std::uint16_t>& rooms = found->second;
    std::uint16_t const value = static_cast<std::uint16_t>(std::min(room, 0xFFFFu));
    if (page < rooms.size())
        rooms[static_cast<std::size_t>(page)] = value;
    else if (page == rooms.size())
        rooms.push_back(value);
}

void DirectoryRoom::forget(std::uint64_t directory)
{
    mtRooms.erase(directory);
}

void DirectoryRoom::clear()
{
    mtRooms.clear();
}
