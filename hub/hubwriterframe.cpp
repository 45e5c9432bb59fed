/*
 * Turns texts into length-prefixed byte messages and back. The decoder switches between two
 * states, count and text, with miExpected holding the full size of the part being gathered in
 * mqBuffer.
 */
#include "hub/hubwriterframe.h"

#include <QtEndian>

QByteArray HubWriterFrame::encode(QString const& text)
{
    // "Hi" becomes 8 bytes: 02 00 00 00, 48 00, 69 00. A character outside the basic plane counts
    // as two units.
    QByteArray bytes(4 + 2 * text.size(), Qt::Uninitialized);
    qToLittleEndian<quint32>(static_cast<quint32>(text.size()), bytes.data());
    char* out = bytes.data() + 4;
    for (QChar const unit : text) {
        qToLittleEndian<quint16>(unit.unicode(), out);
        out += 2;
    }
    return bytes;
}

bool HubWriterFrame::append(char const* data, qsizetype size, QStringList& texts)
{
    while (size > 0 && !mbFailed) {
        qsizetype const take = qMin(size, miExpected - mqBuffer.size());
        mqBuffer.append(data, take);
        data += take;
        size -= take;
        if (mqBuffer.size() < miExpected)
            break;
        if (mbReadingCount) {
            quint32 const units = qFromLittleEndian<quint32>(mqBuffer.constData());
            mqBuffer.clear();
            // Checked before the size is used, so the reserve below asks for at most 8192 bytes.
            if (units > MAXIMUM_UNITS) {
                mbFailed = true;
                break;
            }
            // An empty text has no bytes to wait for, so it is complete here and the state stays
            // at reading a count.
            if (units == 0) {
                texts.append(QString(QLatin1String("")));
                continue;
            }
            mbReadingCount = false;
            miExpected = 2 * static_cast<qsizetype>(units);
            mqBuffer.reserve(miExpected);
            continue;
        }
        QString text(miExpected / 2, Qt::Uninitialized);
        for (qsizetype i = 0; i < text.size(); ++i)
            text[i] = QChar(qFromLittleEndian<quint16>(mqBuffer.constData() + 2 * i));
        texts.append(text);
        mqBuffer.clear();
        mbReadingCount = true;
        miExpected = 4;
    }
    return !mbFailed;
}

qsizetype HubWriterFrame::missing() const
{
    return mbFailed ? 0 : miExpected - mqBuffer.size();
}
