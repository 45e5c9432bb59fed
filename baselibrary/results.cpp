/*
 * Converts tables of named text fields to and from one packed layout. Both packing routines write
 * the same sequence of counts, names and values that unpack() reads, so a change to one has to be
 * made in all three. The variants working on a whole Buffer only wrap those that work on an open
 * pack or unpack buffer, which can hold other values around the table.
 */
#include "baselibrary/results.h"

#include "baselibrary/trace.h"

namespace Quarn {

void Results::Result::add(QString const& name, QString const& value) { mtFields.append(Field(name, value)); }

// Numbers are stored as decimal text, -5 becoming "-5", so the packed form needs no type marks and
// the reader converts them back itself.
void Results::Result::add(QString const& name, int value) { add(name, QString::number(value)); }

void Results::Result::add(QString const& name, unsigned int value) { add(name, QString::number(value)); }

void Results::Result::add(QString const& name, long long value) { add(name, QString::number(value)); }

void Results::Result::add(QString const& name, unsigned long long value) { add(name, QString::number(value)); }

// Searches in order of insertion. As ok is written only on failure, the caller sets it to true
// beforehand to tell a missing field from one with an empty value.
QString Results::Result::value(bool* ok, QString const& name) const
{
    for (Field const& field : mtFields) {
        if (field.name() == name)
            return field.value();
    }
    if (ok != nullptr)
        *ok = false;
    return QString();
}

void Results::pack(PackBuffer& buffer) const
{
    buffer.append(static_cast<unsigned int>(mtResults.size()));
    for (Result const& result : mtResults) {
        buffer.append(result.fieldCount());
        for (Field const& field : result) {
            buffer.append(field.name());
            buffer.append(field.value());
        }
    }
}

void Results::pack(PackBuffer& buffer, QList<LuceneComm::Reply> const& replies)
{
    buffer.append(static_cast<unsigned int>(replies.size()));
    for (LuceneComm::Reply const& reply : replies) {
        // The count is written before the fields are walked, so it has to equal the number of
        // steps the loop takes; otherwise the reader would take a name for a count, or the
        // reverse.
        buffer.append(reply.fieldCount());
        for (bool more = reply.firstField(); more; more = reply.nextField()) {
            buffer.append(reply.clauseValue(0u));
            buffer.append(reply.clauseValue(1u));
        }
    }
}

boost::shared_ptr<Buffer> Results::pack()
{
    // An empty table gives a null pointer, not a packed count of 0, and unpack() answers false to
    // a null pointer.
    if (mtResults.isEmpty())
        return boost::shared_ptr<Buffer>();
    // The member buffer serves every call, so it is reset before the table is packed into it.
    moPackBuffer.reset();
    pack(moPackBuffer);
    return moPackBuffer.messageBuffer();
}

bool Results::unpack(UnpackBuffer& buffer)
{
    mtResults.clear();
    unsigned int resultCount = 0;
    if (!buffer.take(resultCount)) {
        QTRACE(eTracePack, TraceDebug, << "Failed to unpack result count");
        return false;
    }
    // Counts come from the peer: nothing is reserved by them, every take is
    // checked against the bytes that are there.
    for (unsigned int r = 0; r < resultCount; ++r) {
        unsigned int fieldCount = 0;
        if (!buffer.take(fieldCount)) {
            QTRACE(eTracePack, TraceDebug, << "Failed to unpack field count");
            return false;
        }
        // Filled apart and appended only when all its fields were read. If the second of three
        // results is cut short, the table holds just the first and the answer is false.
        Result result;
        for (unsigned int f = 0; f < fieldCount; ++f) {
            QString name;
            QString value;
            if (!buffer.take(name) || !buffer.take(value)) {
                QTRACE(eTracePack, TraceDebug, << "Failed to unpack field name and value");
                return false;
            }
            result.add(name, value);
        }
        mtResults.append(result);
    }
    // Bytes after the last result are no error; they stay in the buffer for the caller to take.
    return true;
}

bool Results::unpack(boost::shared_ptr<Buffer> const& data)
{
    mtResults.clear();
    if (!data) {
        QTRACE(eTracePack, TraceDebug, << "No data supplied");
        return false;
    }
    UnpackBuffer buffer;
    buffer.fromRawData(Extent(data->data(), data->size()));
    return unpack(buffer);
}

} // namespace Quarn
