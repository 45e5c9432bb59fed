#include "baselibrary/formattedtext.h"

#include <QFile>

namespace Quarn {

namespace {

// UTF-8 text up to the first zero byte or the end.
QString textBeforeZero(QByteArray const& bytes)
{
    qsizetype length = bytes.indexOf('\0');
    return QString::fromUtf8(bytes.constData(), length < 0 ? bytes.size() : length);
}

// The text of directory + "/" + fileName; empty when the file does not open.
QString readDocument(QString const& directory, QString const& fileName)
{
    QFile file(directory + QLatin1Char('/') + fileName);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return textBeforeZero(file.readAll());
}

} // namespace

PlainText::PlainText(QString const& directory, QString const& fileName)
    : msContents(readDocument(directory, fileName))
{
}

void PlainText::appendLine(QString const& text)
{
    msContents += text;
    msContents += QLatin1Char('\n');
}

void PlainText::append(QStringList const& texts)
{
    for (QString const& text : texts)
        msContents += text;
}

void PlainText::appendLine(QStringList const& texts)
{
    for (QString const& text : texts)
        appendLine(text);
}

void PlainText::fromBinary(QByteArray const& bytes)
{
    msContents = textBeforeZero(bytes);
}

Html::Html(QString const& directory, QString const& fileName) : msContents(readDocument(directory, fileName)) {}

void Html::fromBinary(QByteArray const& bytes)
{
    msContents = textBeforeZero(bytes);
}

} // namespace Quarn
