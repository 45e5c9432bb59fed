// Reads arbitrary bytes as the binary form of a typed list (which is its text
// form in UTF-8), walks every item with every typed reader, and checks that
// what the writer makes of an accepted list reads back to the same text.
#include "baselibrary/buffer.h"
#include "baselibrary/machinename.h"
#include "baselibrary/xmllist.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

void walk(XmlList const& list, XmlListIterator it, int depth)
{
    while (!it.isNull()) {
        (void)it.name();
        switch (it.type()) {
        case XmlList::eTypeList:
            if (depth < 64)
                walk(list, it.listIterator(), depth + 1);
            break;
        default: {
            QString text;
            list.get(text, it);
            Quarn::MachineName machine;
            list.get(machine, it);
            unsigned int u32 = 0;
            list.get(u32, it);
            int i32 = 0;
            list.get(i32, it);
            unsigned long long u64 = 0;
            list.get(u64, it);
            long long i64 = 0;
            list.get(i64, it);
            bool flag = false;
            list.get(flag, it);
            QByteArray bytes;
            list.get(bytes, it);
            Quarn::Buffer buffer;
            list.get(buffer, it);
            break;
        }
        }
        if (!it.next())
            break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size > 256 * 1024)
        return 0;
    QByteArray const input(reinterpret_cast<char const*>(data), static_cast<qsizetype>(size));
    XmlList list;
    if (!list.fromBinary(input))
        return 0;
    walk(list, list.first(), 0);

    // The text the writer makes is read back to the very same text.
    QByteArray const text = list.toBinary();
    XmlList again;
    if (!again.fromBinary(text) || again.toBinary() != text)
        std::abort();
    return 0;
}
