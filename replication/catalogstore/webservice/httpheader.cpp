#include "replication/catalogstore/webservice/httpheader.h"

#include <cctype>

namespace {

constexpr qsizetype HEADER_LINE_LIMIT = 8192;

bool isToken(QByteArray const& name)
{
    if (name.isEmpty())
        return false;
    for (char c : name) {
        auto const u = static_cast<unsigned char>(c);
        if (u <= 32 || u >= 127 || c == ':' || c == '(' || c == ')' || c == '"' || c == ',' || c == ';')
            return false;
    }
    return true;
}

} // namespace

void HttpHeaderFields::setValue(QString const& name, QString const& value)
{
    for (QPair<QString, QString>& field : mtFields) {
        if (field.first.compare(name, Qt::CaseInsensitive) == 0) {
            field.second = value;
            return;
        }
    }
    mtFields.append(qMakePair(name, value));
}

bool HttpHeaderFields::hasKey(QString const& name) const
{
    for (QPair<QString, QString> const& field : mtFields) {
        if (field.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QString HttpHeaderFields::value(QString const& name) const
{
    for (QPair<QString, QString> const& field : mtFields) {
        if (field.first.compare(name, Qt::CaseInsensitive) == 0)
            return field.second;
    }
    return QString();
}

void HttpRequestHeader::setRequest(QString const& method, QString const& path)
{
    msMethod = method;
    msPath = path;
}

QByteArray HttpRequestHeader::toByteArray() const
{
    QByteArray text = msMethod.toUtf8() + ' ' + msPath.toUtf8() + " HTTP/1.1\r\n";
    for (QPair<QString, QString> const& field : mtFields)
        text += field.first.toUtf8() + ": " + field.second.toUtf8() + "\r\n";
    text += "\r\n";
    return text;
}

HttpResponseHeader::HttpResponseHeader(QByteArray const& text)
{
    mbValid = parse(text);
    if (!mbValid) {
        mtFields.clear();
        miStatus = miMajor = miMinor = 0;
        msReason.clear();
    }
}

qsizetype HttpResponseHeader::headerEnd(QByteArray const& data)
{
    qsizetype const at = data.indexOf("\r\n\r\n");
    return at < 0 ? -1 : at + 4;
}

bool HttpResponseHeader::parse(QByteArray const& text)
{
    qsizetype const end = headerEnd(text);
    if (end < 0 || end != text.size())
        return false;
    QList<QByteArray> const lines = text.left(end - 4).split('\n');
    bool first = true;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        // Every line but the last still holds its CR; the last lost it with
        // the empty line.
        if (i + 1 < lines.size()) {
            if (!line.endsWith('\r'))
                return false;
            line.chop(1);
        }
        if (line.size() > HEADER_LINE_LIMIT || line.contains('\r') || line.contains('\0'))
            return false;
        if (first) {
            first = false;
            // HTTP/x.y SP 3DIGIT [SP reason]
            if (!line.startsWith("HTTP/") || line.size() < 12 || line[6] != '.' || line[8] != ' ')
                return false;
            if (!std::isdigit(static_cast<unsigned char>(line[5])) ||
                !std::isdigit(static_cast<unsigned char>(line[7])))
                return false;
            miMajor = line[5] - '0';
            miMinor = line[7] - '0';
            QByteArray const code = line.mid(9, 3);
            for (char c : code) {
                if (!std::isdigit(static_cast<unsigned char>(c)))
                    return false;
            }
            if (line.size() > 12 && line[12] != ' ')
                return false;
            miStatus = code.toInt();
            msReason = QString::fromUtf8(line.mid(13));
            continue;
        }
        // Folded continuation lines are obsolete and refused.
        if (line.startsWith(' ') || line.startsWith('\t'))
            return false;
        qsizetype const colon = line.indexOf(':');
        if (colon <= 0 || !isToken(line.left(colon)))
            return false;
        mtFields.append(qMakePair(QString::fromLatin1(line.left(colon)),
                                  QString::fromUtf8(line.mid(colon + 1).trimmed())));
    }
    if (first)
        return false;
    if (hasKey(QStringLiteral("Content-Length"))) {
        bool ok = false;
        value(QStringLiteral("Content-Length")).toULongLong(&ok, 10);
        if (!ok)
            return false;
    }
    return true;
}

bool HttpResponseHeader::hasContentLength() const
{
    return hasKey(QStringLiteral("Content-Length"));
}

quint64 HttpResponseHeader::contentLength() const
{
    return value(QStringLiteral("Content-Length")).toULongLong();
}
