#ifndef REPLICATION_COMMON_LOGIOREAD_H
#define REPLICATION_COMMON_LOGIOREAD_H

#include "filtertools/logrecord.h"

class QIODevice;

namespace Quarn {
class Datachannel;
class Extent;
class RawFile;
} // namespace Quarn

// A reader of log entries: a context and a read function that delivers
// exactly the bytes asked for and answers their count, or -1. It is the
// record library's reader, so one receive routine reads entries from memory,
// a data channel or a file alike.
using LogIoRead = LogRecordReader;

// Read functions over a Quarn::Extent cursor (advanced by each read), a
// Quarn::Datachannel, a QIODevice and a Quarn::RawFile.
int LogIoReadBuffer(void* extent, void* destination, unsigned int length);
int LogIoReadDatachannel(void* channel, void* destination, unsigned int length);
int LogIoReadQFile(void* device, void* destination, unsigned int length);
int LogIoReadRawFile(void* file, void* destination, unsigned int length);

inline LogIoRead logIoRead(Quarn::Extent& cursor) { return LogIoRead{LogIoReadBuffer, &cursor}; }
inline LogIoRead logIoRead(Quarn::Datachannel& channel) { return LogIoRead{LogIoReadDatachannel, &channel}; }
inline LogIoRead logIoRead(QIODevice& device) { return LogIoRead{LogIoReadQFile, &device}; }
inline LogIoRead logIoRead(Quarn::RawFile& file) { return LogIoRead{LogIoReadRawFile, &file}; }

#endif
