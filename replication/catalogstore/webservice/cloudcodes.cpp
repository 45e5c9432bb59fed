/*
 * Turns result codes into texts, and the service's reply codes into result codes, through two
 * fixed hash tables. CloudException takes its text from the first table when it is built;
 * nvnxResultCode looks a reply's number up in the second. Both lookups fall back to the unknown
 * error for a number that is not listed.
 */
#include "replication/catalogstore/webservice/cloudcodes.h"

#include "baselibrary/trace.h"
#include "replication/catalogstore/webservice/xmlrsp.h"

#include <QHash>

namespace {

QHash<int, QString> const& codeTexts()
{
    static QHash<int, QString> const texts = {
        {CloudCodes::eNoError, QStringLiteral("No error")},
        {CloudCodes::eUnknownError, QStringLiteral("Unknown error")},
        {CloudCodes::eInternalError, QStringLiteral("Internal error")},
        {CloudCodes::eCreateCommand, QStringLiteral("Error creating command")},
        {CloudCodes::eSignCommand, QStringLiteral("Error signing command")},
        {CloudCodes::eSendReceive, QStringLiteral("Error sending/receiving command")},
        {CloudCodes::eSocketError, QStringLiteral("Socket error")},
        {CloudCodes::eInvalidResponse, QStringLiteral("Invalid response")},
        {CloudCodes::eInterrupted, QStringLiteral("Interrupted by messaging system")},
        {CloudCodes::eInvalidArguments, QStringLiteral("Invalid arguements to cloud api")},
        {CloudCodes::eFileNotFound, QStringLiteral("File does not exist or is not a file")},
        {CloudCodes::eConnectUrl, QStringLiteral("Unable to connect to URL")},
        {CloudCodes::eResolveUrl, QStringLiteral("Unable to resolve URL")},
        {CloudCodes::eUploadUrl, QStringLiteral("Unable to upload to URL")},
        {CloudCodes::eDownloadUrl, QStringLiteral("Unable to download from URL")},
        {CloudCodes::eErrorBoundary, QStringLiteral("Error boundary, should not be displayed")},
        {CloudCodes::eSessionTimeout, QStringLiteral("Cloud session has timed out")},
    };
    return texts;
}

// Numbers the service sends, mapped to result codes. A number added here needs no other change in
// nvnxResultCode.
QHash<int, int> const& serviceCodes()
{
    static QHash<int, int> const codes = {
        {0, CloudCodes::eNoError},
        {1, CloudCodes::eUnknownError},
        {80006, CloudCodes::eSessionTimeout},
    };
    return codes;
}

} // namespace

QString CloudCodes::text(int code)
{
    return codeTexts().value(code, QStringLiteral("Unknown error"));
}

// The text is copied into a member because what() returns a raw pointer, which must stay valid as
// long as the exception lives.
CloudException::CloudException(int code)
    : miCode(code), msWhat(CloudCodes::text(code).toStdString())
{
}

int nvnxResultCode(XmlRsp const& reply)
{
    QHash<int, int> const& codes = serviceCodes();
    int responseCode = 0;
    // The return value is tested because responseCode starts at 0, which would otherwise pass for
    // success.
    if (!reply.getInt(QStringLiteral("ResponseCode"), responseCode))
        return CloudCodes::eInvalidResponse;
    if (responseCode == 0)
        return CloudCodes::eNoError;
    QString message;
    if (reply.getString(QStringLiteral("ErrorMessage"), message))
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Nirvanix error:" << message);
    // Example: 80006 becomes eSessionTimeout (16), while an unlisted number such as 5 becomes
    // eUnknownError (1).
    return codes.value(responseCode, CloudCodes::eUnknownError);
}
