#include "replication/catalogstore/webservice/multipart.h"

#include "baselibrary/trace.h"

#include <QFileInfo>

namespace {

constexpr unsigned CHUNK_MAXIMUM = 65536;

} // namespace

MultiPart::MultiPart(QString const& boundary, QString const& name, QString const& content,
                     MultiPartPairs const& parameters, QString const& contentType, QString const& disposition,
                     MultiPartPairs const& headers)
    : msBoundary(boundary), msName(name), msContent(content),
      msDisposition(disposition.isEmpty() ? QStringLiteral("form-data") : disposition), mtParameters(parameters),
      mtHeaders(headers)
{
    mtHeaders.append(qMakePair(QStringLiteral("Content-Type"), contentType));
}

MultiPart::~MultiPart() = default;

bool MultiPart::safeText(QString const& text)
{
    for (QChar c : text) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QChar(0))
            return false;
    }
    return true;
}

bool MultiPart::formatHeader(qint64& length)
{
    bool safe = safeText(msBoundary) && safeText(msName) && safeText(msDisposition);
    for (QPair<QString, QString> const& parameter : mtParameters)
        safe = safe && safeText(parameter.first) && safeText(parameter.second);
    for (QPair<QString, QString> const& header : mtHeaders)
        safe = safe && safeText(header.first) && safeText(header.second);
    if (!safe) {
        QTRACE(Quarn::eTraceApplication, TraceAlways,
               << "Multipart name, parameter or header holds a quote or a line break, part" << msName.size()
               << "characters");
        mqHeader.clear();
        return false;
    }
    QString text = QStringLiteral("--") + msBoundary + QStringLiteral("\r\n");
    text += QStringLiteral("Content-Disposition: ") + msDisposition;
    text += QStringLiteral("; name=\"") + msName + QLatin1Char('"');
    for (QPair<QString, QString> const& parameter : mtParameters)
        text += QStringLiteral("; ") + parameter.first + QStringLiteral("=\"") + parameter.second + QLatin1Char('"');
    text += QStringLiteral("\r\n");
    for (QPair<QString, QString> const& header : mtHeaders)
        text += header.first + QStringLiteral(": ") + header.second + QStringLiteral("\r\n");
    text += QStringLiteral("\r\n");
    if (!msContent.isEmpty())
        text += msContent + QStringLiteral("\r\n");
    mqHeader = text.toUtf8();
    mbHeaderRead = false;
    length = mqHeader.size();
    // The text may be a token: its size is traced, not the text.
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Multipart string =" << msName << ", string size:" << length);
    return true;
}

bool MultiPart::format(qint64& length)
{
    return formatHeader(length);
}

char const* MultiPart::read(qint64& size)
{
    size = -1;
    if (mqHeader.isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "No data to read, has part been formatted?");
        return nullptr;
    }
    if (mbHeaderRead) {
        size = 0;
        return nullptr;
    }
    mbHeaderRead = true;
    size = mqHeader.size();
    return mqHeader.constData();
}

void MultiPart::reset()
{
    mbHeaderRead = false;
}

FileMultiPart::FileMultiPart(QString const& localPath, QString const& destName, QString const& boundary,
                             QString const& name, MultiPartPairs const& parameters, QString const& contentType,
                             QString const& disposition, MultiPartPairs const& headers)
    : MultiPart(boundary, name, QString(), parameters, contentType, disposition, headers), msLocalPath(localPath),
      msDestName(destName)
{
}

bool FileMultiPart::format(qint64& length)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN: FileMultiPart::format");
    QFileInfo const info(msLocalPath);
    if (!info.exists() || !info.isFile()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "File" << msLocalPath << "does not exist");
        return false;
    }
    qint64 header = 0;
    if (!formatHeader(header)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to format multipart data");
        return false;
    }
    muiFileSize = static_cast<quint64>(info.size());
    length = header + static_cast<qint64>(muiFileSize) + 2;
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Upload file size" << muiFileSize);
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "FileMultiPart total size" << length);
    return true;
}

char const* FileMultiPart::read(qint64& size)
{
    return readChunk(size, CHUNK_MAXIMUM);
}

char const* FileMultiPart::readChunk(qint64& size, unsigned maximum)
{
    if (!mbFileOpen) {
        char const* header = MultiPart::read(size);
        if (size <= 0) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Error reading base multipart data in FileMultiPart");
            return header;
        }
        moFile.setFileName(msLocalPath);
        if (!moFile.open(QIODevice::ReadOnly)) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to open file for uploading" << msLocalPath);
            size = -1;
        } else {
            mbFileOpen = true;
        }
        return header;
    }
    mqChunk.resize(maximum);
    size = moFile.read(mqChunk.data(), maximum);
    QTRACE(Quarn::eTraceApplication, TraceAlways, << "FileMultiPart bytes available" << size);
    if (size > 0)
        return mqChunk.constData();
    if (size == 0 && !mbTrailerSent) {
        mbTrailerSent = true;
        mqChunk = QByteArrayLiteral("\r\n");
        size = 2;
        return mqChunk.constData();
    }
    return nullptr;
}

void FileMultiPart::reset()
{
    MultiPart::reset();
    if (moFile.isOpen())
        moFile.close();
    mbFileOpen = false;
    mbTrailerSent = false;
}

BufferMultiPart::BufferMultiPart(Quarn::Extent const& extent, QString const& destName, QString const& boundary,
                                 QString const& name, MultiPartPairs const& parameters, QString const& contentType,
                                 QString const& disposition, MultiPartPairs const& headers)
    : MultiPart(boundary, name, QString(), parameters, contentType, disposition, headers), mpcData(extent.data()),
      muiSize(extent.size()), muiRemaining(extent.size()), msDestName(destName), mqTrailer(QByteArrayLiteral("\r\n"))
{
}

bool BufferMultiPart::format(qint64& length)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN: BufferMultiPart::format");
    qint64 header = 0;
    if (!formatHeader(header)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to format multipart data");
        return false;
    }
    muiUploadSize = muiRemaining;
    length = header + static_cast<qint64>(muiUploadSize) + 2;
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Upload buffer size" << muiUploadSize);
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "BufferMultiPart total size" << length);
    return true;
}

char const* BufferMultiPart::read(qint64& size)
{
    return readChunk(size, CHUNK_MAXIMUM);
}

char const* BufferMultiPart::readChunk(qint64& size, unsigned maximum)
{
    if (!mbDataPhase) {
        char const* header = MultiPart::read(size);
        if (size <= 0)
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Error reading base multipart data in BufferMultiPart");
        else
            mbDataPhase = true;
        return header;
    }
    if (muiRemaining > 0) {
        unsigned const piece = std::min(maximum, muiRemaining);
        char const* at = mpcData + (muiSize - muiRemaining);
        muiRemaining -= piece;
        size = piece;
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "BufferMultiPart bytes available" << size);
        return at;
    }
    if (!mbTrailerSent) {
        mbTrailerSent = true;
        size = 2;
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "BufferMultiPart bytes available" << size);
        return mqTrailer.constData();
    }
    size = 0;
    return nullptr;
}

void BufferMultiPart::reset()
{
    MultiPart::reset();
    muiRemaining = muiSize;
    mbDataPhase = false;
    mbTrailerSent = false;
}

DataMultiPart::DataMultiPart(quint64 size, QString const& boundary, QString const& name,
                             MultiPartPairs const& parameters, QString const& contentType,
                             QString const& disposition, MultiPartPairs const& headers)
    : MultiPart(boundary, name, QString(), parameters, contentType, disposition, headers), muiDataSize(size)
{
}

bool DataMultiPart::format(qint64& length)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN: DataMultiPart::format");
    qint64 header = 0;
    if (!formatHeader(header)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to format multipart data");
        return false;
    }
    length = header + static_cast<qint64>(muiDataSize) + 2;
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Upload data size" << muiDataSize);
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "DataMultiPart total size" << length);
    return true;
}

char const* DataMultiPart::read(qint64& size)
{
    return readChunk(size, CHUNK_MAXIMUM);
}

char const* DataMultiPart::readChunk(qint64& size, unsigned)
{
    size = 0;
    if (mbHeaderSent)
        return nullptr;
    char const* header = MultiPart::read(size);
    if (size > 0)
        mbHeaderSent = true;
    else
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Error reading base multipart data in DataMultiPart");
    return header;
}

void DataMultiPart::reset()
{
    MultiPart::reset();
    mbHeaderSent = false;
}
