#include "replication/common/alignedpackbuffer.h"

#include <climits>
#include <cstring>

namespace {

// Packs never grow past this, so that every size stays a positive int.
constexpr unsigned long long PACK_LIMIT = 0x7FFFFFFFull;

} // namespace

AlignedPackBuffer::AlignedPackBuffer(unsigned capacity)
{
    if (capacity != 0) {
        moBuffer.size(capacity);
        moBuffer.size(0);
    }
}

unsigned AlignedPackBuffer::padding(unsigned position, unsigned alignment)
{
    return (alignment - position % alignment) % alignment;
}

void AlignedPackBuffer::reset()
{
    if (moBuffer.reserved() == 0)
        moBuffer.reset();
    else
        moBuffer.size(0);
    moBuffer.available(0);
}

bool AlignedPackBuffer::appendAligned(unsigned alignment, void const* data, unsigned width)
{
    unsigned const position = moBuffer.size();
    unsigned const pad = padding(position, alignment);
    if (static_cast<unsigned long long>(position) + pad + width > PACK_LIMIT)
        return false;
    moBuffer.size(position + pad + width);
    char* const at = moBuffer.data() + position;
    if (pad != 0)
        std::memset(at, 0, pad);
    if (width != 0) {
        if (data != nullptr)
            std::memcpy(at + pad, data, width);
        else
            std::memset(at + pad, 0, width);
    }
    moBuffer.available(0);
    return true;
}

bool AlignedPackBuffer::append(bool value)
{
    char const byte = value ? 1 : 0;
    return appendAligned(1, &byte, 1);
}

bool AlignedPackBuffer::append(int value) { return appendAligned(4, &value, 4); }

bool AlignedPackBuffer::append(unsigned int value) { return appendAligned(4, &value, 4); }

bool AlignedPackBuffer::append(long long value) { return appendAligned(8, &value, 8); }

bool AlignedPackBuffer::append(unsigned long long value) { return appendAligned(8, &value, 8); }

bool AlignedPackBuffer::append(QString const& value)
{
    unsigned long long const bytes = 2ull * static_cast<unsigned long long>(value.size());
    if (bytes > PACK_LIMIT)
        return false;
    unsigned const count = static_cast<unsigned>(bytes);
    unsigned const before = moBuffer.size();
    if (appendAligned(4, &count, 4) && appendAligned(2, value.utf16(), count))
        return true;
    moBuffer.size(before);
    moBuffer.available(0);
    return false;
}

bool AlignedPackBuffer::append(QByteArray const& value)
{
    return append(Quarn::Extent(value.constData(), static_cast<unsigned>(value.size())));
}

bool AlignedPackBuffer::append(Quarn::Extent const& value)
{
    unsigned const length = value.size();
    unsigned const before = moBuffer.size();
    if (appendAligned(4, &length, 4) && appendAligned(8, value.data(), length))
        return true;
    moBuffer.size(before);
    moBuffer.available(0);
    return false;
}

bool AlignedPackBuffer::append(void const* data, unsigned int n) { return appendAligned(8, data, n); }

Quarn::Extent AlignedPackBuffer::extent() { return Quarn::Extent(moBuffer.data(), moBuffer.size()); }

Quarn::Extent AlignedPackBuffer::paddedExtent()
{
    appendAligned(8, nullptr, 0);
    return extent();
}

AlignedPackBuffer& AlignedPackBuffer::fromRawData(QByteArray const& bytes)
{
    moBuffer.fromRawData(bytes);
    return *this;
}

AlignedPackBuffer& AlignedPackBuffer::fromRawData(Quarn::Extent const& bytes)
{
    moBuffer.fromRawData(bytes.data(), bytes.size());
    return *this;
}

bool AlignedPackBuffer::takeAligned(unsigned alignment, void* data, unsigned width)
{
    unsigned const pad = padding(cursor(), alignment);
    if (static_cast<unsigned long long>(pad) + width > moBuffer.available())
        return false;
    if (width != 0)
        std::memcpy(data, moBuffer.data() + cursor() + pad, width);
    moBuffer.used(pad + width);
    return true;
}

bool AlignedPackBuffer::take(bool& value)
{
    char byte = 0;
    bool const ok = takeAligned(1, &byte, 1);
    value = ok && byte != 0;
    return ok;
}

bool AlignedPackBuffer::take(int& value)
{
    if (takeAligned(4, &value, 4))
        return true;
    value = 0;
    return false;
}

bool AlignedPackBuffer::take(unsigned int& value)
{
    if (takeAligned(4, &value, 4))
        return true;
    value = 0;
    return false;
}

bool AlignedPackBuffer::take(long long& value)
{
    if (takeAligned(8, &value, 8))
        return true;
    value = 0;
    return false;
}

bool AlignedPackBuffer::take(unsigned long long& value)
{
    if (takeAligned(8, &value, 8))
        return true;
    value = 0;
    return false;
}

namespace {

template <typename T> T takeValue(AlignedPackBuffer& buffer, bool* ok)
{
    T value{};
    bool const taken = buffer.take(value);
    if (ok != nullptr)
        *ok = taken;
    return value;
}

} // namespace

bool AlignedPackBuffer::takeBool(bool* ok) { return takeValue<bool>(*this, ok); }

int AlignedPackBuffer::takeInt32(bool* ok) { return takeValue<int>(*this, ok); }

unsigned int AlignedPackBuffer::takeUint32(bool* ok) { return takeValue<unsigned int>(*this, ok); }

long long AlignedPackBuffer::takeInt64(bool* ok) { return takeValue<long long>(*this, ok); }

unsigned long long AlignedPackBuffer::takeUint64(bool* ok) { return takeValue<unsigned long long>(*this, ok); }

bool AlignedPackBuffer::takeCounted(unsigned payloadAlignment, unsigned& count, unsigned& payloadPadding)
{
    if (!takeAligned(4, &count, 4))
        return false;
    payloadPadding = padding(cursor(), payloadAlignment);
    return static_cast<unsigned long long>(payloadPadding) + count <= moBuffer.available();
}

bool AlignedPackBuffer::take(QString& value)
{
    bool ok = false;
    QString const text = takeQString(&ok);
    if (ok)
        value = QString(text.constData(), text.size());
    return ok;
}

QString AlignedPackBuffer::takeQString(bool* ok)
{
    unsigned count = 0;
    unsigned pad = 0;
    bool const taken = takeCounted(2, count, pad);
    if (ok != nullptr)
        *ok = taken;
    if (!taken)
        return QString();
    char const* const at = moBuffer.data() + cursor() + pad;
    qsizetype const units = static_cast<qsizetype>(count / 2);
    moBuffer.used(pad + count);
    if (units == 0)
        return QString(QLatin1String(""));
    if (reinterpret_cast<quintptr>(at) % alignof(QChar) != 0) {
        QString copy(units, Qt::Uninitialized);
        std::memcpy(copy.data(), at, static_cast<std::size_t>(units) * 2);
        return copy;
    }
    return QString::fromRawData(reinterpret_cast<QChar const*>(at), units);
}

bool AlignedPackBuffer::take(QByteArray& value)
{
    bool ok = false;
    QByteArray const bytes = takeQByteArray(&ok);
    if (ok)
        value = QByteArray(bytes.constData(), bytes.size());
    return ok;
}

QByteArray AlignedPackBuffer::takeQByteArray(bool* ok)
{
    bool taken = false;
    Quarn::Extent const extent = takeExtent(&taken);
    if (ok != nullptr)
        *ok = taken;
    if (!taken || extent.size() == 0)
        return QByteArray();
    return QByteArray::fromRawData(extent.data(), static_cast<qsizetype>(extent.size()));
}

Quarn::Extent AlignedPackBuffer::takeExtent(bool* ok)
{
    unsigned length = 0;
    unsigned pad = 0;
    bool const taken = takeCounted(8, length, pad);
    if (ok != nullptr)
        *ok = taken;
    if (!taken)
        return Quarn::Extent();
    char const* const at = moBuffer.data() + cursor() + pad;
    moBuffer.used(pad + length);
    return Quarn::Extent(at, length);
}

bool AlignedPackBuffer::take(Quarn::Buffer& value)
{
    bool taken = false;
    Quarn::Extent const extent = takeExtent(&taken);
    if (taken)
        value.copy(extent.data(), extent.size());
    return taken;
}

void const* AlignedPackBuffer::takeData(unsigned int n)
{
    unsigned const pad = padding(cursor(), 8);
    if (static_cast<unsigned long long>(pad) + n > moBuffer.available())
        return nullptr;
    char const* const at = moBuffer.data() + cursor() + pad;
    moBuffer.used(pad + n);
    return at;
}

bool AlignedPackBuffer::take(void* data, unsigned int n) { return takeAligned(8, data, n); }

bool AlignedPackBuffer::align8()
{
    unsigned const pad = padding(cursor(), 8);
    if (pad > moBuffer.available())
        return false;
    moBuffer.used(pad);
    return true;
}
