/*
 * Builds, decodes and compares the "/"-separated byte form of a message address. The
 * MsgAddressData constructor writes fields into bytes, setUp() finds the fields in bytes, and
 * address() turns the decoded fields back into a MsgAddress. Lookups such as machine() and hash(),
 * the comparison and the hop moves call setUp() first; it decodes once, keeps views into moBytes
 * and marks the result with mbSetUp. Code that replaces the bytes must therefore reset mbSetUp and
 * the views together. A hop move keeps the decoded state and patches one letter and moHopMachine
 * instead.
 */
#include "baselibrary/binaryaddress.h"

#include "baselibrary/legacyhash.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/trace.h"

#include <limits>

namespace Quarn {

namespace {

constexpr char SEPARATOR = '/';
// A routed form lists at most 26 machines, then a name and a group.
constexpr unsigned int MAXIMUM_ELEMENTS = MsgRoute::MAXIMUM_HOPS + 2;

unsigned int bytesHash(Extent const& bytes)
{
    return legacyHash(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
}

// The id field runs from byte 2 to the next separator or the end: at least one
// decimal digit and a value that fits 32 bits. `end` is where it stops.
bool parseId(char const* bytes, unsigned int size, unsigned int& id, unsigned int& end)
{
    // 64 bits leave room for the digit that goes too far: the range check runs after each digit,
    // so the largest value formed is 4294967295 * 10 + 9, which cannot wrap. "4294967296" is
    // refused at its last digit.
    unsigned long long value = 0;
    unsigned int position = 2;
    for (; position < size && bytes[position] != SEPARATOR; ++position) {
        char const c = bytes[position];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned int>(c - '0');
        if (value > std::numeric_limits<unsigned int>::max())
            return false;
    }
    // No digit was read, as in "1//m", where the loop stops at once on the separator.
    if (position == 2)
        return false;
    id = static_cast<unsigned int>(value);
    // For "1/42/m" the id is 42 and end is 4, the index of the second separator; for "2/42" end
    // equals the size.
    end = position;
    return true;
}

// 'a' gives 1 and 'z' gives 26. Other characters give 0, which callers can use as "not a valid
// count or hop" because both start at 1.
unsigned int letterValue(char letter)
{
    return (letter >= 'a' && letter <= 'z') ? static_cast<unsigned int>(letter - 'a') + 1 : 0;
}

void appendUtf8(QByteArray& bytes, QString const& text)
{
    bytes.append(text.toUtf8());
}

// Element k of a "/"-separated span; false when it lacks k + 1 elements or
// the element is empty.
bool element(Extent const& span, unsigned int k, Extent& out)
{
    char const* const bytes = span.data();
    unsigned int const size = span.size();
    unsigned int start = 0;
    for (unsigned int i = 0; i < k; ++i) {
        while (start < size && bytes[start] != SEPARATOR)
            ++start;
        // The span ran out before k separators were passed: "c/b" has no element 2.
        if (start == size)
            return false;
        ++start;
    }
    unsigned int end = start;
    while (end < size && bytes[end] != SEPARATOR)
        ++end;
    if (end == start)
        return false;
    out = Extent(bytes + start, end - start);
    return true;
}

} // namespace

BinaryAddress::BinaryAddress() : muiId(0), mbSetUp(false), muiHash(0) {}

// The views are left empty rather than copied, since those of the other object point into its own
// buffer. The id is copied because id() does not decode.
BinaryAddress::BinaryAddress(BinaryAddress const& other)
    : moBytes(other.moBytes), muiId(other.muiId), mbSetUp(false), muiHash(0)
{
}

BinaryAddress& BinaryAddress::operator=(BinaryAddress const& other)
{
    if (this != &other) {
        moBytes = other.moBytes;
        muiId = other.muiId;
        mbSetUp = false;
        clearFields();
    }
    return *this;
}

BinaryAddress::~BinaryAddress() {}

// A routed address with id 7 over machines m1, m2, m3 becomes "4/7/c/a/m3/m2/m1": count letter
// "c", current hop "a", and the machines from the last hop down to the first. The name and group
// are written just for id 0, and the group just behind a name, because the decoder tells them
// apart by position.
BinaryAddress::BinaryAddress(MsgAddressData const& data) : muiId(0), mbSetUp(false), muiHash(0)
{
    if (data.meType == eAddressInvalid)
        return;
    QByteArray bytes;
    bytes.append(static_cast<char>('0' + static_cast<int>(data.meType)));
    bytes.append(SEPARATOR);
    bytes.append(QByteArray::number(data.muiId));
    if (data.meType == eAddressAttached || data.meType == eAddressAttachedRouted) {
        if (data.meType == eAddressAttachedRouted) {
            unsigned int const hops = data.moRoute.length();
            bytes.append(SEPARATOR);
            bytes.append(static_cast<char>('a' + hops - 1));
            bytes.append("/a");
            for (unsigned int hop = hops; hop >= 1; --hop) {
                bytes.append(SEPARATOR);
                appendUtf8(bytes, data.moRoute.hopName(hop).fullName());
            }
        } else {
            bytes.append(SEPARATOR);
            appendUtf8(bytes, data.moRoute.destination().fullName());
        }
        if (data.muiId == 0 && !data.msName.isEmpty()) {
            bytes.append(SEPARATOR);
            appendUtf8(bytes, data.msName);
            if (!data.msGroup.isEmpty()) {
                bytes.append(SEPARATOR);
                appendUtf8(bytes, data.msGroup);
            }
        }
    }
    // moBytes and the local array both hold the form at this point, so the local one can restore
    // it when setUp() fails and resets moBytes.
    moBytes = bytes;
    muiId = data.muiId;
    if (!setUp()) {
        // Only an address made without the constructors' rules gets here (a
        // return address whose route could not be turned): keep its bytes
        // as they are, complete, with no fields.
        moBytes = bytes;
        // Marked as decoded so that a later lookup does not parse the bytes again, fail and drop
        // them.
        mbSetUp = true;
        muiHash = muiId;
    }
}

BinaryAddress::BinaryAddress(Extent const& bytes) : moBytes(bytes), muiId(0), mbSetUp(false), muiHash(0)
{
    readId();
    if (moBytes.size() != 0 && moBytes[0] == '4' && setUp()) {
        // The route view starts right after "h/", so the hop letter sits two bytes before it.
        unsigned int const letter = static_cast<unsigned int>(moRoute.data() - moBytes.data()) - 2;
        if (moBytes[letter] != 'a') {
            moBytes[letter] = 'a';
            // The decoded hop machine belongs to the old letter. Decoding again on next use picks
            // the machine of hop 1, which is the last one listed.
            mbSetUp = false;
            clearFields();
        }
    }
}

void BinaryAddress::fromRawData(char const* data, unsigned int length)
{
    moBytes.fromRawData(data, length);
    muiId = 0;
    mbSetUp = false;
    // The old views refer to the previous bytes, so they go before the new id is read.
    clearFields();
    readId();
}

void BinaryAddress::readId()
{
    unsigned int const size = moBytes.size();
    // Bytes too short to hold an id, or without the first separator, are kept with id 0; setUp()
    // refuses and drops them later.
    if (size < 3 || moBytes[1] != SEPARATOR) {
        muiId = 0;
        return;
    }
    unsigned int end = 0;
    if (!parseId(moBytes.data(), size, muiId, end)) {
        moBytes.reset();
        muiId = 0;
    }
}

// Does not touch mbSetUp: a caller that wants the fields decoded again has to reset that flag
// itself.
void BinaryAddress::clearFields() const
{
    moMachine = Extent();
    moRoute = Extent();
    moName = Extent();
    moGroup = Extent();
    moHopMachine = Extent();
    muiHash = 0;
}

bool BinaryAddress::setUp() const
{
    if (mbSetUp)
        return true;
    char const* const bytes = moBytes.data();
    unsigned int const size = moBytes.size();
    unsigned int id = 0;
    unsigned int position = 0;
    unsigned int hops = 1;
    unsigned int hop = 1;
    bool ok = size > 2 && bytes[1] == SEPARATOR && bytes[0] >= '1' && bytes[0] <= '4' &&
              parseId(bytes, size, id, position);
    char const type = ok ? bytes[0] : '0';
    if (ok && (type == '2' || type == '3')) {
        if (position != size)
            ok = false;
    } else if (ok && type == '1') {
        // Steps over the separator behind the id. For "1/42" this lands one past the size, and the
        // check before the element loop refuses it.
        ++position;
    } else if (ok) {
        // "/N/h/" before the machines.
        ok = position + 5 < size && bytes[position + 2] == SEPARATOR && bytes[position + 4] == SEPARATOR;
        if (ok) {
            hops = letterValue(bytes[position + 1]);
            hop = letterValue(bytes[position + 3]);
            // A route of one machine is refused here, since that address has the form "1/...". A
            // letter outside "a" to "z" gave 0 and fails as well.
            ok = hops >= 2 && hop >= 1 && hop <= hops;
            position += 5;
        }
    }

    Extent elements[MAXIMUM_ELEMENTS];
    unsigned int count = 0;
    if (ok && type != '2' && type != '3') {
        // Non-empty elements separated by "/", not ending with one.
        ok = position < size;
        unsigned int start = position;
        while (ok) {
            unsigned int end = start;
            while (end < size && bytes[end] != SEPARATOR)
                ++end;
            // The count is tested before the store below, which keeps a long input from writing
            // past the array. An empty element covers "//" as well as a trailing separator.
            if (end == start || count == MAXIMUM_ELEMENTS) {
                ok = false;
                break;
            }
            elements[count++] = Extent(bytes + start, end - start);
            if (end == size)
                break;
            start = end + 1;
        }
        if (ok)
            ok = id != 0 ? count == hops : (count == hops + 1 || count == hops + 2);
    }

    if (!ok) {
        QTRACE(eTraceMsg, TraceDebug, << "Invalid binary address" << moBytes);
        // Nothing is written for bytes already dropped, so a failed address
        // stays safe to read.
        if (size != 0) {
            moBytes.reset();
            muiId = 0;
            clearFields();
        }
        return false;
    }

    muiId = id;
    if (type == '2' || type == '3') {
        clearFields();
        muiHash = id;
    } else {
        moMachine = elements[0];
        Extent const& last = elements[hops - 1];
        // One view from the first byte of the first machine to the last byte of the last,
        // separators included. element() splits it again when a single hop is needed.
        moRoute = Extent(elements[0].data(), static_cast<unsigned int>(last.data() + last.size() - elements[0].data()));
        // The list runs from last hop to first, so hop h of N is at index N - h: with three
        // machines, hop 1 is elements[2] and hop 3 is elements[0].
        moHopMachine = elements[hops - hop];
        moName = id == 0 ? elements[hops] : Extent();
        moGroup = (id == 0 && count == hops + 2) ? elements[hops + 1] : Extent();
        // The route beyond the destination and the hop stay out of the hash, because operator==
        // ignores them too: "1/7/m" and "4/7/b/a/m/x" are equal and must hash alike.
        muiHash = id != 0 ? id ^ bytesHash(moMachine) : bytesHash(moName) ^ bytesHash(moGroup) ^ bytesHash(moMachine);
    }
    mbSetUp = true;
    return true;
}

// Does not decode, so a malformed address can report a type until some lookup runs setUp(), which
// drops the bytes.
MsgAddressType BinaryAddress::type() const
{
    if (moBytes.size() > 2 && moBytes[1] == SEPARATOR && moBytes[0] >= '1' && moBytes[0] <= '4')
        return static_cast<MsgAddressType>(moBytes[0] - '0');
    return eAddressInvalid;
}

Extent const& BinaryAddress::machine() const
{
    setUp();
    return moMachine;
}

Extent const& BinaryAddress::name() const
{
    setUp();
    return moName;
}

Extent const& BinaryAddress::group() const
{
    setUp();
    return moGroup;
}

Extent const& BinaryAddress::hopMachine() const
{
    setUp();
    return moHopMachine;
}

unsigned int BinaryAddress::hash() const
{
    setUp();
    return muiHash;
}

unsigned int BinaryAddress::currentHop() const
{
    // The route test covers an address that kept its bytes without decoded fields; there is no
    // letter to read in front of an empty view.
    if (!setUp() || moBytes[0] != '4' || moRoute.size() == 0)
        return 0;
    return letterValue(*(moRoute.data() - 2));
}

bool BinaryAddress::increaseHop()
{
    return moveHop(1);
}

bool BinaryAddress::decreaseHop()
{
    return moveHop(-1);
}

bool BinaryAddress::moveHop(int step)
{
    if (!setUp() || moBytes[0] != '4' || moRoute.size() == 0)
        return false;
    // Writable pointer to the start of the route inside moBytes: the count letter is at -4 and the
    // hop letter at -2.
    char* const letters = moBytes.data() + (moRoute.data() - moBytes.data());
    unsigned int const hops = letterValue(letters[-4]);
    unsigned int const hop = letterValue(letters[-2]);
    int const target = static_cast<int>(hop) + step;
    if (target < 1 || target > static_cast<int>(hops))
        return false;
    Extent selected;
    // Looked up before anything is changed, so a failed move leaves both letter and machine as
    // they were. Moving from hop 1 to 2 of three takes element 1.
    if (!element(moRoute, hops - static_cast<unsigned int>(target), selected))
        return false;
    moHopMachine = selected;
    letters[-2] = static_cast<char>('a' + target - 1);
    return true;
}

bool BinaryAddress::operator==(BinaryAddress const& other) const
{
    bool const mine = setUp();
    bool const theirs = other.setUp();
    // Two addresses that both fail to decode are equal; one that fails never equals one that
    // decodes.
    if (!mine || !theirs)
        return mine == theirs;
    char const myType = moBytes[0];
    char const theirType = other.moBytes[0];
    bool const attached = myType == '1' || myType == '4';
    if (attached && (theirType == '1' || theirType == '4')) {
        if (moMachine != other.moMachine)
            return false;
        // A decoded address with id 0 has a non-empty name and one with an id has an empty name,
        // so a mixed pair compares unequal here.
        if (muiId == 0 || other.muiId == 0)
            return moName == other.moName && moGroup == other.moGroup;
        return muiId == other.muiId;
    }
    return myType == theirType && (myType == '2' || myType == '3') && muiId == other.muiId;
}

void BinaryAddress::address(MsgAddress& target) const
{
    if (!setUp())
        return;
    Extent const bytes = binary();
    char const type = moBytes[0];
    if (type == '2' || type == '3') {
        target = MsgAddress(bytes, static_cast<MsgAddressType>(type - '0'), muiId);
        return;
    }
    MsgRoute route;
    if (type == '1') {
        route = MsgRoute(MachineName(moMachine.toQString()));
    } else {
        unsigned int const hops = letterValue(*(moRoute.data() - 4));
        // Prepending in listed order, destination first, leaves the route's first machine in
        // front: "m3/m2/m1" ends as m1, m2, m3.
        for (unsigned int k = 0; k < hops; ++k) {
            Extent machine;
            if (!element(moRoute, k, machine) || !route.prepend(MachineName(machine.toQString()))) {
                // A route that cannot be rebuilt clears the target, unlike a failed decoding
                // above, which leaves it alone.
                target.clear();
                return;
            }
        }
    }
    if (muiId != 0)
        target = MsgAddress(bytes, route, muiId);
    else
        target = MsgAddress(bytes, route, moName.toQString(), moGroup.toQString());
}

Trace& operator<<(Trace& trace, BinaryAddress const& address)
{
    return trace << address.binary();
}

} // namespace Quarn
