#include "replication/common/logioread.h"

#include "baselibrary/datachannel.h"
#include "baselibrary/extent.h"
#include "baselibrary/rawfile.h"
#include "baselibrary/trace.h"

#include <QIODevice>

int LogIoReadBuffer(void* extent, void* destination, unsigned int length)
{
    Quarn::Extent const& cursor = *static_cast<Quarn::Extent*>(extent);
    QTRACE(Quarn::eTraceApplication, TraceDebug,
           << "LogIoReadBuffer Asking for" << length << "at offset" << cursor.offset());
    if (cursor.available() < length) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get buffer from message");
        return -1;
    }
    cursor.get(destination, length);
    return static_cast<int>(length);
}

int LogIoReadDatachannel(void* channel, void* destination, unsigned int length)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "LogIoReadDatachannel asking for" << length << "bytes");
    Quarn::Datachannel::Result const result =
        static_cast<Quarn::Datachannel*>(channel)->receivePolled(destination, length);
    if (result != Quarn::Datachannel::eOk) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to receive the data" << result);
        return -1;
    }
    return static_cast<int>(length);
}

int LogIoReadQFile(void* device, void* destination, unsigned int length)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "LogIoReadQFile asking for" << length << "bytes");
    qint64 const got = static_cast<QIODevice*>(device)->read(static_cast<char*>(destination), length);
    if (got != static_cast<qint64>(length)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to read the data");
        return -1;
    }
    return static_cast<int>(length);
}

int LogIoReadRawFile(void* file, void* destination, unsigned int length)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "LogIoReadRawFile asking for" << length << "bytes");
    Quarn::Extent extent(destination, length);
    if (!static_cast<Quarn::RawFile*>(file)->read(extent) || extent.available() != 0) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to read the data");
        return -1;
    }
    return static_cast<int>(length);
}
