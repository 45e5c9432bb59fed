#include "replication/catalogstore/webservice/nvnxapi.h"

#include "replication/catalogstore/webservice/cloud.h"
#include "replication/catalogstore/webservice/cloudcodes.h"
#include "replication/catalogstore/webservice/multipart.h"
#include "replication/catalogstore/webservice/session.h"
#include "replication/catalogstore/webservice/wscmd.h"
#include "replication/catalogstore/webservice/wsrsp.h"

#include "baselibrary/trace.h"

using Quarn::XmlList;

namespace {

QString const FILE_CONTENT = QStringLiteral("fileContent");
QString const OCTET_STREAM = QStringLiteral("binary/octet-stream");

MultiPartPairs fileNameOf(QString const& destFile)
{
    return {qMakePair(QStringLiteral("filename"), destFile)};
}

} // namespace

NvnxApi::NvnxApi(Cloud const& cloud, QString const& application, Session& session)
    : Api(cloud, application, QStringLiteral("nvnxcommands.cfg")), mpoSession(&session)
{
}

int NvnxApi::sign(WsCmd& command)
{
    auto const* token = dynamic_cast<NvnxAuthToken const*>(mpoToken.get());
    if (token == nullptr || !token->isValid()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Invalid auth token");
        return CloudCodes::eSignCommand;
    }
    command.addParam(QStringLiteral("sessionToken"), token->sessionToken());
    return CloudCodes::eNoError;
}

int NvnxApi::login(WsRsp& reply)
{
    int const code = nvnxResultCode(reply.xml());
    if (code != CloudCodes::eNoError) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "login command failed");
        return code;
    }
    QString token;
    if (!reply.xml().getString(QStringLiteral("SessionToken"), token)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get session token from cloud login reply");
        return CloudCodes::eInvalidResponse;
    }
    mpoToken = std::make_shared<NvnxAuthToken>(token);
    return CloudCodes::eNoError;
}

int NvnxApi::login(WsCmd& command, XmlList const& details)
{
    XmlList authorization;
    QString key, user, password;
    if (!details.get(authorization, QStringLiteral("Authorization")) ||
        !authorization.get(key, QStringLiteral("AppKey")) || !authorization.get(user, QStringLiteral("Username")) ||
        !authorization.get(password, QStringLiteral("Password"))) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get authorization params from message");
        return CloudCodes::eCreateCommand;
    }
    command.addParam(QStringLiteral("appKey"), key);
    command.addParam(QStringLiteral("userName"), user);
    command.addParam(QStringLiteral("password"), password);
    return commandParams(command, QStringLiteral("login"));
}

int NvnxApi::login(WsCmd& command)
{
    std::shared_ptr<Cloud::Application> const application = mpoCloud->application(msApplication);
    if (!application || !application->login()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get login details for application"
                                                       << msApplication);
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Error: `roLogin' failed.");
        return CloudCodes::eCreateCommand;
    }
    Login const& login = application->login();
    command.addParam(QStringLiteral("appKey"), login.appKey());
    command.addParam(QStringLiteral("userName"), login.username());
    command.addParam(QStringLiteral("password"), login.password());
    return commandParams(command, QStringLiteral("login"));
}

int NvnxApi::upload(WsRsp& reply)
{
    int const code = nvnxResultCode(reply.xml());
    if (code != CloudCodes::eNoError) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "upload command failed");
        return code;
    }
    qint32 files = 0;
    qint64 bytes = 0;
    if (!reply.xml().getInt(QStringLiteral("FilesUploaded"), files))
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get number of files uploaded");
    else if (!reply.xml().getInt64(QStringLiteral("BytesUploaded"), bytes))
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get number of bytes uploaded");
    else
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Files uploaded:" << files << "bytes uploaded" << bytes);
    return code;
}

int NvnxApi::uploadCommon(QString& boundary, QString& host, WsDataCmd& command, quint64 size,
                          QString const& destFile, QString const& destFolder)
{
    QString token;
    int const code = getStorageNode(size, host, token);
    if (code != CloudCodes::eNoError) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get storage node, upload file" << destFile
                                                       << "folder" << destFolder);
        return code;
    }
    boundary = WsDataCmd::makeBoundary();
    command.boundary(boundary);
    command.addHeader(QStringLiteral("Content-Type"), QStringLiteral("multipart/form-data; boundary=") + boundary);
    command.addMultiPart(std::make_shared<MultiPart>(boundary, QStringLiteral("uploadToken"), token, MultiPartPairs(),
                                                     QStringLiteral("text/plain"), QStringLiteral("form-data"),
                                                     MultiPartPairs()));
    command.addMultiPart(std::make_shared<MultiPart>(boundary, QStringLiteral("destFolderPath"), destFolder,
                                                     MultiPartPairs(), QStringLiteral("text/plain"),
                                                     QStringLiteral("form-data"), MultiPartPairs()));
    return CloudCodes::eNoError;
}

void NvnxApi::finishUpload(WsDataCmd& command, QString const& host)
{
    command.url(host);
    command.basePath(QString());
    command.nameSpace(QString());
    command.subCommand(true);
}

int NvnxApi::upload(WsDataCmd& command, Quarn::Extent const& buffer, quint64 size, QString const& destFile,
                    QString const& destFolder)
{
    QString boundary, host;
    int code = uploadCommon(boundary, host, command, size, destFile, destFolder);
    if (code != CloudCodes::eNoError)
        return code;
    command.addMultiPart(std::make_shared<BufferMultiPart>(buffer, destFile, boundary, FILE_CONTENT,
                                                           fileNameOf(destFile), OCTET_STREAM, QString(),
                                                           MultiPartPairs()));
    code = commandParams(command, QStringLiteral("upload"));
    finishUpload(command, host);
    return code;
}

int NvnxApi::upload(WsDataCmd& command, QString const& localFile, quint64 size, QString const& destFile,
                    QString const& destFolder)
{
    QString boundary, host;
    int code = uploadCommon(boundary, host, command, size, destFile, destFolder);
    if (code != CloudCodes::eNoError)
        return code;
    command.addMultiPart(std::make_shared<FileMultiPart>(localFile, destFile, boundary, FILE_CONTENT,
                                                         fileNameOf(destFile), OCTET_STREAM, QString(),
                                                         MultiPartPairs()));
    code = commandParams(command, QStringLiteral("upload"));
    finishUpload(command, host);
    return code;
}

int NvnxApi::upload(WsDataCmd& command, quint64 size, QString const& destFile, QString const& destFolder)
{
    QString boundary, host;
    int code = uploadCommon(boundary, host, command, size, destFile, destFolder);
    if (code != CloudCodes::eNoError)
        return code;
    command.addMultiPart(std::make_shared<DataMultiPart>(size, boundary, FILE_CONTENT, fileNameOf(destFile),
                                                         OCTET_STREAM, QString(), MultiPartPairs()));
    code = commandParams(command, QStringLiteral("upload"));
    finishUpload(command, host);
    return code;
}

int NvnxApi::getStorageNode(quint64 size, QString& host, QString& token)
{
    WsCmd command;
    command.addParam(QStringLiteral("sizeBytes"), size);
    int code = commandParams(command, QStringLiteral("getstoragenode"));
    if (code == CloudCodes::eNoError) {
        WsRsp reply(WsRsp::eDataDestString);
        code = mpoSession->runCommand(reply, command, true);
        if (code == CloudCodes::eNoError) {
            code = nvnxResultCode(reply.xml());
            if (code != CloudCodes::eNoError) {
                QTRACE(Quarn::eTraceApplication, TraceAlways, << "getStorageNode command failed");
            } else if (!reply.xml().getString(QStringLiteral("UploadHost"), host)) {
                QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get upload host from getstoragenode reply");
                code = CloudCodes::eInvalidResponse;
            } else if (!reply.xml().getString(QStringLiteral("UploadToken"), token)) {
                QTRACE(Quarn::eTraceApplication, TraceAlways,
                       << "Failed to get upload token from getstoragenode reply");
                code = CloudCodes::eInvalidResponse;
            } else {
                QTRACE(Quarn::eTraceApplication, TraceDebug, << "Upload host" << host);
            }
        }
    }
    if (code != CloudCodes::eNoError)
        mpoSession->traceResult(code, command);
    return code;
}

int NvnxApi::getDownloadNode(QString& node, QString const& path)
{
    WsCmd command;
    command.addParam(QStringLiteral("filePath"), path);
    int code = commandParams(command, QStringLiteral("getdownloadnode"));
    if (code == CloudCodes::eNoError) {
        WsRsp reply(WsRsp::eDataDestString);
        code = mpoSession->runCommand(reply, command, true);
        if (code == CloudCodes::eNoError) {
            code = nvnxResultCode(reply.xml());
            if (code != CloudCodes::eNoError) {
                QTRACE(Quarn::eTraceApplication, TraceAlways, << "getDownloadNode command failed");
            } else if (!reply.xml().getString(QStringLiteral("DownloadNode"), node)) {
                QTRACE(Quarn::eTraceApplication, TraceAlways,
                       << "Failed to get download node from getDownloadNode reply");
                code = CloudCodes::eInvalidResponse;
            } else {
                QTRACE(Quarn::eTraceApplication, TraceDebug, << "Donwload node" << node);
            }
        }
    }
    if (code != CloudCodes::eNoError)
        mpoSession->traceResult(code, command);
    return code;
}

int NvnxApi::download(WsCmd& command, QString const& file, QString const& folder)
{
    QString path = folder + QLatin1Char('/') + file;
    QString node;
    int code = getDownloadNode(node, path);
    if (code != CloudCodes::eNoError) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get download node, file" << path);
        return code;
    }
    code = commandParams(command, QStringLiteral("download"));
    if (code != CloudCodes::eNoError) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get download command parameters" << path);
        return code;
    }
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    auto const* token = dynamic_cast<NvnxAuthToken const*>(mpoToken.get());
    if (token == nullptr || !token->isValid()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Invalid auth token");
        return CloudCodes::eSignCommand;
    }
    std::shared_ptr<Cloud::Application> const application = mpoCloud->application(msApplication);
    command.url(node);
    command.method(path);
    command.nameSpace((application ? application->name() : QString()) + QLatin1Char('/') +
                      (application ? application->login().username() : QString()));
    command.basePath(token->sessionToken());
    command.subCommand(true);
    command.standardHeaders(false);
    return CloudCodes::eNoError;
}

int NvnxApi::deleteDir(WsRsp& reply)
{
    int const code = nvnxResultCode(reply.xml());
    if (code != CloudCodes::eNoError)
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "deleteDir command failed");
    return code;
}

int NvnxApi::deleteDir(WsCmd& command, QString const& path)
{
    command.addParam(QStringLiteral("folderPath"), path);
    return commandParams(command, QStringLiteral("deleteDir"));
}

int NvnxApi::createDir(WsRsp& reply)
{
    int const code = nvnxResultCode(reply.xml());
    if (code != CloudCodes::eNoError)
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "createDir command failed");
    return code;
}

int NvnxApi::createDir(WsCmd& command, QString const& path)
{
    command.addParam(QStringLiteral("folderPath"), path);
    return commandParams(command, QStringLiteral("createDir"));
}

int NvnxApi::deleteFile(WsRsp& reply)
{
    int const code = nvnxResultCode(reply.xml());
    if (code != CloudCodes::eNoError)
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "deleteFile command failed");
    return code;
}

int NvnxApi::deleteFile(WsCmd& command, QString const& path)
{
    command.addParam(QStringLiteral("filePath"), path);
    return commandParams(command, QStringLiteral("deleteFile"));
}

int NvnxApi::fileInfo(WsRsp& reply, bool& exists, bool& isFile, quint64& size)
{
    int const code = nvnxResultCode(reply.xml());
    if (code != CloudCodes::eNoError) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "fileInfo command failed");
        return code;
    }
    QString name;
    if (!reply.xml().getString(QStringLiteral("ItemName"), name)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get item name in fileInfo");
        return CloudCodes::eNoError;
    }
    bool file = false;
    if (!reply.xml().getBool(QStringLiteral("IsFile"), file)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get 'IsFile' response in fileInfo, item" << name);
        return CloudCodes::eNoError;
    }
    if (file && !reply.xml().getUInt64(QStringLiteral("SizeBytes"), size)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get file size in fileInfo, item" << name);
        return CloudCodes::eNoError;
    }
    isFile = file;
    exists = true;
    return CloudCodes::eNoError;
}

int NvnxApi::fileInfo(WsCmd& command, QString const& path)
{
    command.addParam(QStringLiteral("itemPath"), path);
    return commandParams(command, QStringLiteral("fileInfo"));
}
