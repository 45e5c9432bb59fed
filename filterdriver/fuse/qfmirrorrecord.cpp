/*
 * Splits a message into its trailing handle and a record whose references have become pointers.
 * QfMirrorReadRequest copies the fixed part, then has resolvePart check and rewrite the slots that
 * the record's kind lists. The pointers lead into the message itself, so its bytes must neither
 * move nor change while the request is in use.
 */
#include "filterdriver/fuse/qfmirrorrecord.h"

#include <cstring>

namespace {

constexpr std::size_t HANDLE_SIZE = 8;

// Copied bytewise, as the address need not be aligned for the type.
std::uint32_t load32(unsigned char const* at)
{
    std::uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

std::uint64_t load64(unsigned char const* at)
{
    std::uint64_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

void storePointer(unsigned char* at, void const* pointer)
{
    std::memcpy(at, &pointer, sizeof pointer);
}

// Turns one reference of the kind into an address inside the record, or
// refuses it.
bool resolvePart(LogField const& field, unsigned char const* record, std::size_t recordLength, unsigned char* view)
{
    if (field.type == eLogFieldBuffer) {
        unsigned char* const slot = view + field.offset;
        std::uint32_t const length = load32(slot);
        std::uint32_t const reference = static_cast<std::uint32_t>(load64(slot + 8));
        std::memset(slot + 4, 0, 4);
        // A buffer not marked relative has no bytes in the message, so its slot is emptied rather
        // than refused.
        if (field.relative == 0) {
            std::memset(slot, 0, sizeof(LogBuffer));
            return true;
        }
        if (reference == 0) {
            storePointer(slot + 8, nullptr);
            return length == 0;
        }
        // The order keeps the subtraction from wrapping. In a record of 300 bytes, reference 260
        // with length 40 just fits, and length 41 is refused.
        if (reference < LOG_RECORD_SIZE || reference > recordLength || length > recordLength - reference)
            return false;
        storePointer(slot + 8, record + reference);
        return true;
    }
    if (field.type != eLogFieldString)
        return false;
    unsigned char* const slot = view + field.offset;
    std::uint32_t const reference = static_cast<std::uint32_t>(load64(slot));
    if (field.relative == 0 || reference == 0) {
        storePointer(slot, nullptr);
        return true;
    }
    // Stricter than for a buffer: a text needs at least its NUL, so it cannot start at the
    // record's end.
    if (reference < LOG_RECORD_SIZE || reference >= recordLength)
        return false;
    void const* const end = std::memchr(record + reference, 0, recordLength - reference);
    if (end == nullptr)
        return false;
    std::size_t const length = static_cast<std::size_t>(static_cast<unsigned char const*>(end) - (record + reference));
    // Offsets into the text (a path's parent and file name) stay inside it.
    for (std::uint8_t const index : field.indexOffsets) {
        if (index != 0 && load32(view + index) > length)
            return false;
    }
    storePointer(slot, record + reference);
    return true;
}

} // namespace

std::uint64_t QfMirrorMessageHandle(std::span<std::uint8_t const> message)
{
    if (message.size() < HANDLE_SIZE)
        return ~0ull;
    return load64(message.data() + message.size() - HANDLE_SIZE);
}

QfStatus QfMirrorReadRequest(std::span<std::uint8_t const> message, QfMirrorRequest& request)
{
    // Cleared before the checks, so a refused message leaves no old pointers behind; the handle is
    // still filled in.
    std::memset(&request.moRecord, 0, sizeof request.moRecord);
    request.muiHandle = QfMirrorMessageHandle(message);
    request.muiRecordLength = 0;
    if (message.size() < LOG_RECORD_SIZE + HANDLE_SIZE)
        return STATUS_ACCESS_VIOLATION;
    std::size_t const recordLength = message.size() - HANDLE_SIZE;
    LogRecord view;
    // The slots are rewritten in this copy, since the message is read-only.
    std::memcpy(&view, message.data(), sizeof view);
    // The header's references are not part of the self-relative form.
    view.rules = LogBuffer{0, 0, nullptr};
    view.processName = nullptr;
    view.textWanted = 0;
    view.itemText = nullptr;
    view.headerText = nullptr;
    if (LogKind const* kind = logRecordKind(view.packetType)) {
        unsigned char* const view8 = reinterpret_cast<unsigned char*>(&view);
        for (unsigned i = 0; i < kind->partCount; ++i) {
            if (!resolvePart(kind->parts[i], message.data(), recordLength, view8))
                return STATUS_ACCESS_VIOLATION;
        }
    }
    // Reached only when each reference has passed, so a half-resolved record is never handed out.
    request.moRecord = view;
    request.muiRecordLength = recordLength;
    return STATUS_SUCCESS;
}
