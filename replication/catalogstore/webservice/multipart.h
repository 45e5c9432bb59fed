#ifndef REPLICATION_CATALOGSTORE_WEBSERVICE_MULTIPART_H
#define REPLICATION_CATALOGSTORE_WEBSERVICE_MULTIPART_H

#include "baselibrary/extent.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QPair>
#include <QString>

using MultiPartPairs = QList<QPair<QString, QString>>;

// One part of a multipart/form-data body: a text form field. It formats its
// own part header, reports the bytes it occupies and hands them out. The
// header text is empty until format succeeded; the header read flag says
// whether it was handed out since the last format or reset. A name, file
// name or header holding a double quote, CR, LF or NUL is refused by
// format, so that no part can forge another.
class MultiPart {
public:
    MultiPart(QString const& boundary, QString const& name, QString const& content,
              MultiPartPairs const& parameters, QString const& contentType, QString const& disposition,
              MultiPartPairs const& headers);
    virtual ~MultiPart();
    MultiPart(MultiPart const&) = delete;
    MultiPart& operator=(MultiPart const&) = delete;

    // Prepares the part; length receives the bytes it will hand out.
    virtual bool format(qint64& length);
    // The next piece; size its length, 0 when exhausted, -1 on failure.
    virtual char const* read(qint64& size);
    virtual void reset();

    // True when text may stand between the double quotes of a disposition
    // line or in a header line.
    static bool safeText(QString const& text);

protected:
    // Formats the header text; length its byte count.
    bool formatHeader(qint64& length);

    QString msBoundary;
    QString msName;
    QString msContent;
    QString msDisposition;
    MultiPartPairs mtParameters;
    MultiPartPairs mtHeaders;
    QByteArray mqHeader;
    bool mbHeaderRead = false;
};

// The content part of a local file, read in chunks of at most 65536 bytes
// through one reused buffer. The file is open from the first content read
// until reset or destruction.
class FileMultiPart : public MultiPart {
public:
    FileMultiPart(QString const& localPath, QString const& destName, QString const& boundary,
                  QString const& name, MultiPartPairs const& parameters, QString const& contentType,
                  QString const& disposition, MultiPartPairs const& headers);

    bool format(qint64& length) override;
    char const* read(qint64& size) override;
    void reset() override;
    virtual char const* readChunk(qint64& size, unsigned maximum);

private:
    QString msLocalPath;
    QString msDestName;
    quint64 muiFileSize = 0;
    bool mbFileOpen = false;
    QFile moFile;
    QByteArray mqChunk;
    bool mbTrailerSent = false;
};

// The content part of a caller's memory, handed out as pointers into it; the
// caller keeps the memory alive until the request has been sent.
class BufferMultiPart : public MultiPart {
public:
    BufferMultiPart(Quarn::Extent const& extent, QString const& destName, QString const& boundary,
                    QString const& name, MultiPartPairs const& parameters, QString const& contentType,
                    QString const& disposition, MultiPartPairs const& headers);

    bool format(qint64& length) override;
    char const* read(qint64& size) override;
    void reset() override;
    virtual char const* readChunk(qint64& size, unsigned maximum);

private:
    char const* mpcData;
    unsigned muiSize;
    unsigned muiRemaining;
    QString msDestName;
    quint64 muiUploadSize = 0;
    QByteArray mqTrailer;
    bool mbDataPhase = false;
    bool mbTrailerSent = false;
};

// The header of a content part whose data the session streams itself after
// the request; the part hands out its header once.
class DataMultiPart : public MultiPart {
public:
    DataMultiPart(quint64 size, QString const& boundary, QString const& name, MultiPartPairs const& parameters,
                  QString const& contentType, QString const& disposition, MultiPartPairs const& headers);

    bool format(qint64& length) override;
    char const* read(qint64& size) override;
    void reset() override;
    virtual char const* readChunk(qint64& size, unsigned maximum);
    // The declared size plus the line end that closes the part.
    qint64 dataLength() const { return static_cast<qint64>(muiDataSize) + 2; }

private:
    quint64 muiDataSize;
    bool mbHeaderSent = false;
};

#endif
