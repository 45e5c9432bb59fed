// Items per second for building, writing and parsing a typed list of 10,000
// items of mixed types (run by hand; not part of the tests). Named writes with
// eSetModify walk the list from the first item each time, so building with
// them is quadratic; that figure is taken on a list of 1,000 items.
#include "baselibrary/xmllist.h"

#include <chrono>
#include <cstdio>

using Quarn::XmlList;

namespace {

// A multiple of 8, so each branch of addItem supplies the same number of items, 1250 here.
constexpr unsigned kItems = 10000;
constexpr unsigned kModifyItems = 1000;
constexpr int kRounds = 5;

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The number alone decides name, type and value, so each build gives the same content. Names are
// unique, which lets main expect as many items as it added.
void addItem(XmlList& list, unsigned i, XmlList::SetTypeE how)
{
    QString const name = QStringLiteral("Item%1").arg(i);
    switch (i % 8) {
    case 0:
        list.set(name, i % 3 == 0, how);
        break;
    case 1:
        // The cast comes before the minus sign; negating the unsigned number would wrap to a large
        // positive one.
        list.set(name, -static_cast<int>(i), how);
        break;
    case 2:
        // Widened before the shift, since a 32-bit value cannot be shifted by 32. Item 2 becomes
        // 8589934592, beyond the 32-bit range.
        list.set(name, static_cast<long long>(i) << 32, how);
        break;
    case 3:
        list.set(name, i, how);
        break;
    case 4:
        list.set(name, static_cast<unsigned long long>(i) << 40, how);
        break;
    case 5:
        list.set(name, QStringLiteral("value <%1> & more text").arg(i), how);
        break;
    case 6:
        // The cast keeps the low byte, so items 6 and 262 both hold 48 bytes of value 6.
        list.set(name, QByteArray(48, static_cast<char>(i)), how);
        break;
    default: {
        XmlList inner;
        inner.set(QStringLiteral("Inner"), i, XmlList::eSetModify);
        list.set(name, inner, how);
        break;
    }
    }
}

XmlList build(XmlList::SetTypeE how, unsigned items)
{
    XmlList list;
    for (unsigned i = 0; i < items; ++i)
        addItem(list, i, how);
    return list;
}

// The items must be the number handled in the time given, so the shorter eSetModify build passes
// its own. For example, 10000 items in 0.002 s print as 5000000 items/s and 2.000 ms.
void report(char const* what, double bestSeconds, unsigned items = kItems)
{
    std::printf("%-36s %12.0f items/s  (%.3f ms for %u items)\n", what, items / bestSeconds, bestSeconds * 1e3, items);
}

} // namespace

int main()
{
    // Start values far above any real time, so the first round replaces them. Keeping the fastest
    // round leaves out delays from other work on the machine.
    double bestCreate = 1e9, bestModify = 1e9, bestWrite = 1e9, bestParse = 1e9, bestIterate = 1e9;
    QByteArray text;
    for (int round = 0; round < kRounds; ++round) {
        Clock::time_point start = Clock::now();
        XmlList list = build(XmlList::eSetCreate, kItems);
        bestCreate = std::min(bestCreate, seconds(start));

        start = Clock::now();
        XmlList modified = build(XmlList::eSetModify, kModifyItems);
        bestModify = std::min(bestModify, seconds(start));

        start = Clock::now();
        text = list.toBinary();
        bestWrite = std::min(bestWrite, seconds(start));

        // A new list each round, made before the clock starts, so parsing begins with an empty
        // one.
        XmlList parsed;
        start = Clock::now();
        if (!parsed.fromBinary(text)) {
            std::fprintf(stderr, "parse failed\n");
            return 1;
        }
        bestParse = std::min(bestParse, seconds(start));

        start = Clock::now();
        unsigned long long sum = 0;
        for (Quarn::XmlListIterator it = parsed.first(); !it.isNull(); it.next())
            sum += it.type() == XmlList::eTypeUint32 ? it.getUint32() : 0;
        bestIterate = std::min(bestIterate, seconds(start));
        // Item 3 already makes the sum nonzero if the unsigned values survived the round trip.
        // Testing the sum also uses the loop's result, so the loop cannot be optimised away.
        if (sum == 0 || parsed.size() != kItems) {
            std::fprintf(stderr, "unexpected content\n");
            return 1;
        }
    }
    std::printf("typed list of %u items, %lld bytes of text, best of %d rounds\n", kItems,
                static_cast<long long>(text.size()), kRounds);
    report("build (set, eSetCreate)", bestCreate);
    report("build (set, eSetModify, unique names)", bestModify, kModifyItems);
    report("write (toBinary)", bestWrite);
    report("parse (fromBinary)", bestParse);
    report("iterate and read", bestIterate);
    return 0;
}
