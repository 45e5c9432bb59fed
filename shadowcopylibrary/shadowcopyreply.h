#ifndef QUARN_SHADOWCOPYREPLY_H
#define QUARN_SHADOWCOPYREPLY_H

#include <QByteArray>
#include <QString>

namespace Quarn {

// The bytes of one helper reply as they arrive over the link, in any number
// of reads. The reply is UTF-16LE text; it is complete exactly when the text
// received so far (an odd last byte waits for its partner) ends with the end
// line "</quarnxmllist>\n". Nothing is parsed here.
class ShadowCopyReply {
public:
    static QString const END_LINE;

    void append(char const* data, qsizetype n);
    bool complete() const;
    // The received text (whole UTF-16 code units only).
    QString text() const;
    qsizetype size() const { return mqBytes.size(); }

private:
    QByteArray mqBytes;
};

} // namespace Quarn

#endif
