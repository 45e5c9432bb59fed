#ifndef HUB_HUBWRITERFRAME_H
#define HUB_HUBWRITERFRAME_H

#include <QByteArray>
#include <QString>
#include <QStringList>

// The framing of the writer link, both directions: a 4-byte little-endian
// count of UTF-16 code units, then that many code units, little-endian, with
// no terminator. A decoder takes the bytes of the stream as they come, in any
// chunks, and gives back each text once its last byte has come; it holds at
// most one unfinished message. A count above MAXIMUM_UNITS is refused (no
// text of the link comes near it) and the decoder then refuses everything.
class HubWriterFrame {
public:
    static constexpr unsigned MAXIMUM_UNITS = 4096;

    // The bytes of one message.
    static QByteArray encode(QString const& text);

    // Adds bytes; the texts they completed go to `texts`. False once a count
    // was refused.
    bool append(char const* data, qsizetype size, QStringList& texts);
    bool append(QByteArray const& bytes, QStringList& texts) { return append(bytes.constData(), bytes.size(), texts); }

    bool failed() const { return mbFailed; }
    // Bytes still missing of the part being read (the count or the text).
    qsizetype missing() const;

private:
    QByteArray mqBuffer;
    // True while the count is read; the text's byte size otherwise.
    bool mbReadingCount = true;
    qsizetype miExpected = 4;
    bool mbFailed = false;
};

#endif
