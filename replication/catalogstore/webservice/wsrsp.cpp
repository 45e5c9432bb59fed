#include "replication/catalogstore/webservice/wsrsp.h"

#include "baselibrary/trace.h"

WsRsp::WsRsp(DataDestE destination) : meDestination(destination) {}

WsRsp::WsRsp(QString const& text, DataDestE destination) : meDestination(destination), msText(text) {}

bool WsRsp::setHeader(HttpResponseHeader const& header)
{
    if (!header.isValid())
        return false;
    moHeader = header;
    mbHeaderValid = true;
    return true;
}

quint64 WsRsp::contentLength() const
{
    return mbHeaderValid ? moHeader.contentLength() : 0;
}

bool WsRsp::setString(QByteArray const& body)
{
    if (meDestination != eDataDestString)
        return false;
    if (!moXml.setContent(body)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to parse xml command response");
        return false;
    }
    // Replies carry session and upload tokens: names and value lengths only.
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "cloud response:" << moXml.traceForm());
    msText = QString::fromLocal8Bit(body);
    return true;
}

void WsRsp::traceDest() const
{
    QString name;
    switch (meDestination) {
    case eDataDestFile:
        name = QStringLiteral("file");
        break;
    case eDataDestBuffer:
        name = QStringLiteral("external buffer");
        break;
    case eDataDestRspBuffer:
        name = QStringLiteral("Response buffer");
        break;
    case eDataDestString:
        name = QStringLiteral("string");
        break;
    }
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Data destination is" << name);
}
