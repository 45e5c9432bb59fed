#include "replication/catalogstore/webservice/wscmd.h"

#include "baselibrary/trace.h"

#include <QDateTime>
#include <QLocale>
#include <QUuid>

namespace {

bool isSecretParam(QString const& name)
{
    return name == QLatin1String("password") || name == QLatin1String("appKey") ||
           name == QLatin1String("sessionToken");
}

} // namespace

WsCmd::WsCmd() = default;

WsCmd::~WsCmd() = default;

void WsCmd::reset()
{
    msUrl.clear();
    msBasePath.clear();
    msMethod.clear();
    mtParams.clear();
    moHeader = HttpRequestHeader();
    msNameSpace.clear();
    msRequest.clear();
    mqRequest.clear();
    mbSent = false;
    mbSubCommand = false;
    mbStandardHeaders = true;
}

QByteArray WsCmd::percentEncode(QString const& text, bool keepSlash)
{
    static char const digits[] = "0123456789ABCDEF";
    QByteArray out;
    for (char c : text.toUtf8()) {
        auto const u = static_cast<unsigned char>(c);
        bool const plain = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
                           u == '.' || u == '_' || u == '~' || (keepSlash && u == '/');
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += digits[u >> 4];
            out += digits[u & 0x0F];
        }
    }
    return out;
}

QString WsCmd::httpDate(QDateTime const& utc)
{
    return QLocale::c().toString(utc.toUTC(), QStringLiteral("ddd, d MMM yyyy hh:mm:ss")) + QStringLiteral(" GMT");
}

bool WsCmd::addParam(QString const& name, QString const& value)
{
    if (name.isEmpty())
        return false;
    mtParams.append(qMakePair(name, value));
    return true;
}

bool WsCmd::addParam(QString const& name, quint32 value)
{
    return addParam(name, QString::number(value));
}

bool WsCmd::addParam(QString const& name, quint64 value)
{
    return addParam(name, QString::number(value));
}

bool WsCmd::addHeader(QString const& name, QString const& value)
{
    if (name.isEmpty())
        return false;
    moHeader.setValue(name, value);
    return true;
}

bool WsCmd::addHeader(QString const& name, quint32 value)
{
    return addHeader(name, QString::number(value));
}

bool WsCmd::addHeader(QString const& name, quint64 value)
{
    return addHeader(name, QString::number(value));
}

void WsCmd::setContentLength(quint64 length)
{
    moHeader.setValue(QStringLiteral("Content-length"), QString::number(length));
}

void WsCmd::paramsString(unsigned& length, QString& text) const
{
    // Encoded so that "&", "=" or "+" in a value cannot change what the
    // service reads; plain names and values come out unchanged.
    QByteArray body;
    for (QPair<QString, QString> const& param : mtParams) {
        if (!body.isEmpty())
            body += '&';
        body += percentEncode(param.first, false) + '=' + percentEncode(param.second, false);
    }
    text += QString::fromLatin1(body);
    length = static_cast<unsigned>(text.toUtf8().size());
}

bool WsCmd::format(quint64& size)
{
    mqRequest.clear();
    QString path = QStringLiteral("/") + msMethod;
    if (!msNameSpace.isEmpty())
        path = QStringLiteral("/") + msNameSpace + path;
    if (!msBasePath.isEmpty())
        path = QStringLiteral("/") + msBasePath + path;
    moHeader.setRequest(msRequest, QString::fromLatin1(percentEncode(path, true)));
    moHeader.setValue(QStringLiteral("Host"), msUrl);
    bool const plainGet = msRequest.compare(QStringLiteral("get"), Qt::CaseInsensitive) == 0 && !mbStandardHeaders;
    if (!plainGet && moHeader.value(QStringLiteral("Content-Type")).isEmpty())
        moHeader.setValue(QStringLiteral("Content-Type"), QStringLiteral("application/x-www-form-urlencoded"));
    unsigned length = 0;
    QString params;
    paramsString(length, params);
    if (length != 0)
        setContentLength(length);
    if (!plainGet) {
        moHeader.setValue(QStringLiteral("Date"), httpDate(QDateTime::currentDateTimeUtc()));
        moHeader.setValue(QStringLiteral("User-agent"), QStringLiteral("QuarnCloud"));
        moHeader.setValue(QStringLiteral("Referer"), QStringLiteral("rbose"));
        moHeader.setValue(QStringLiteral("Accept"), QStringLiteral("*/*"));
        moHeader.setValue(QStringLiteral("pragma"), QStringLiteral("no-cache"));
    }
    mqRequest = moHeader.toByteArray() + params.toUtf8();
    size = static_cast<quint64>(mqRequest.size());
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Formatted command" << text());
    return true;
}

char const* WsCmd::read(unsigned& length)
{
    if (mqRequest.isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "No data, perhaps command was not formatted");
        length = READ_ERROR;
        return nullptr;
    }
    if (mbSent) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Command already sent" << text());
        length = 0;
        return nullptr;
    }
    mbSent = true;
    length = static_cast<unsigned>(mqRequest.size());
    return mqRequest.constData();
}

void WsCmd::dataReset()
{
    mbSent = false;
}

QString WsCmd::text() const
{
    if (mqRequest.isEmpty())
        return msMethod + QStringLiteral("(command unformatted)");
    // Rebuilt from the fields so that secrets never reach the text.
    QString path = QStringLiteral("/") + msMethod;
    if (!msNameSpace.isEmpty())
        path = QStringLiteral("/") + msNameSpace + path;
    if (!msBasePath.isEmpty())
        path = QStringLiteral("/") + (mbStandardHeaders ? msBasePath : QStringLiteral("(session token)")) + path;
    QString out = msRequest + QLatin1Char(' ') + path + QStringLiteral(" HTTP/1.1\r\n");
    for (QPair<QString, QString> const& field : moHeader.fields())
        out += field.first + QStringLiteral(": ") + field.second + QStringLiteral("\r\n");
    out += QStringLiteral("\r\n");
    QStringList pairs;
    for (QPair<QString, QString> const& param : mtParams)
        pairs << param.first + QLatin1Char('=') +
                     (isSecretParam(param.first) ? QStringLiteral("(%1 characters)").arg(param.second.size())
                                                 : param.second);
    return out + pairs.join(QLatin1Char('&'));
}

WsDataCmd::WsDataCmd(bool selfContained) : mbSelfContained(selfContained) {}

WsDataCmd::~WsDataCmd() = default;

QString WsDataCmd::makeBoundary()
{
    return QUuid::createUuid().toString(QUuid::WithBraces).toLower();
}

bool WsDataCmd::format(quint64& size)
{
    if (!mtParams.isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Unexpected parameters in data command");
        for (QPair<QString, QString> const& param : mtParams)
            QTRACE(Quarn::eTraceApplication, TraceAlways,
                   << "Unexpected param:" << param.first << "," << QStringLiteral("(%1 characters)").arg(param.second.size()));
        return false;
    }
    quint64 partsTotal = 0;
    qint64 dataLength = 0;
    for (std::shared_ptr<MultiPart> const& part : mtParts) {
        qint64 length = 0;
        if (!part->format(length)) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to format multipart");
            return false;
        }
        partsTotal += static_cast<quint64>(length);
        if (auto const* data = dynamic_cast<DataMultiPart const*>(part.get()))
            dataLength = data->dataLength();
    }
    mqFinalBoundary = (QStringLiteral("--") + msBoundary + QStringLiteral("--\r\n")).toUtf8();
    quint64 const contentLength = partsTotal + static_cast<quint64>(mqFinalBoundary.size());
    setContentLength(contentLength);
    quint64 header = 0;
    if (!WsCmd::format(header)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "failed to format data command base class");
        return false;
    }
    size = header + contentLength;
    if (!mbSelfContained)
        size -= static_cast<quint64>(mqFinalBoundary.size()) + static_cast<quint64>(dataLength);
    muiPart = 0;
    mpoPart.reset();
    mbDone = false;
    return true;
}

char const* WsDataCmd::read(unsigned& length)
{
    length = 0;
    if (mbDone)
        return nullptr;
    if (!mbSent) {
        char const* header = WsCmd::read(length);
        if (length != READ_ERROR) {
            if (mtParts.isEmpty()) {
                QTRACE(Quarn::eTraceApplication, TraceAlways, << "Data command has no multiparts");
                length = READ_ERROR;
            } else if (muiPart < static_cast<unsigned>(mtParts.size())) {
                mpoPart = mtParts.at(muiPart);
            }
        }
        return header;
    }
    while (mpoPart) {
        qint64 size = 0;
        char const* piece = mpoPart->read(size);
        if (size < 0) {
            length = READ_ERROR;
            return nullptr;
        }
        if (size > 0) {
            length = static_cast<unsigned>(size);
            return piece;
        }
        ++muiPart;
        mpoPart = muiPart < static_cast<unsigned>(mtParts.size()) ? mtParts.at(muiPart) : nullptr;
    }
    mbDone = true;
    if (mbSelfContained) {
        length = static_cast<unsigned>(mqFinalBoundary.size());
        return mqFinalBoundary.constData();
    }
    length = 0;
    return nullptr;
}

void WsDataCmd::dataReset()
{
    WsCmd::dataReset();
    muiPart = 0;
    mpoPart.reset();
    mbDone = false;
    for (std::shared_ptr<MultiPart> const& part : mtParts)
        part->reset();
}
