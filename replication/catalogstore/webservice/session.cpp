#include "replication/catalogstore/webservice/session.h"

#include "replication/catalogstore/webservice/api.h"
#include "replication/catalogstore/webservice/cloud.h"
#include "replication/catalogstore/webservice/cloudcodes.h"
#include "replication/catalogstore/webservice/wscmd.h"
#include "replication/catalogstore/webservice/wsrsp.h"

#include "baselibrary/trace.h"

#include <QFileInfo>

#include <algorithm>
#include <cstring>

namespace {

std::shared_ptr<Cloud::Application> applicationOf(Cloud const& cloud, QString const& name)
{
    return cloud.application(name.toLower());
}

QList<QHostAddress> addressesOf(std::shared_ptr<Cloud::Application> const& application)
{
    return application ? application->addresses() : QList<QHostAddress>();
}

// "host:port" names its port; a bare host takes the fallback.
void splitNode(QString const& url, quint32 fallback, QString& host, quint32& port)
{
    host = url;
    port = fallback;
    qsizetype const colon = url.lastIndexOf(QLatin1Char(':'));
    if (colon > 0 && url.indexOf(QLatin1Char(':')) == colon) {
        bool number = false;
        uint const value = url.mid(colon + 1).toUInt(&number);
        if (number && value > 0 && value <= 65535) {
            host = url.left(colon);
            port = value;
        }
    }
}

QString codeText(int code)
{
    return CloudCodes::text(code);
}

} // namespace

Session::Session(std::shared_ptr<Quarn::MsgCondition> condition, Cloud const& cloud, QString const& application)
    : mpoCloud(&cloud),
      moComms(condition, addressesOf(applicationOf(cloud, application)),
              applicationOf(cloud, application) ? applicationOf(cloud, application)->port() : 0,
              applicationOf(cloud, application) ? applicationOf(cloud, application)->url() : QString()),
      moSubCmdComms(condition)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN:" << "Session::Session" << mpoCloud->name());
    std::shared_ptr<Cloud::Application> const app = applicationOf(cloud, application);
    muiPort = app ? app->port() : 80;
    if (!ApiFactory::create(mpoApi, cloud, application.toLower(), *this)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to assign cloud api");
        return;
    }
    if (moComms.connect())
        mbValid = true;
}

Session::~Session()
{
    moComms.reset();
    mpoApi.reset();
    mpoCmd.reset();
}

void Session::traceResult(int result, WsCmd const& cmd) const
{
    if (result != CloudCodes::eNoError)
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Command failed" << cmd.text() << ", error"
                                                       << codeText(result));
    else
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Command succeeded" << cmd.text() << ", error"
                                                      << codeText(result));
}

int Session::runCommand(WsRsp& rsp, WsCmd& cmd, bool sign)
{
    int const result = cmd.subCommand() ? subCommand(rsp, cmd, cmd.url(), sign) : runCommand(rsp, cmd, moComms, sign);
    traceResult(result, cmd);
    return result;
}

int Session::runCurrent(WsRsp& rsp, bool sign)
{
    return runCommand(rsp, *mpoCmd, sign);
}

int Session::runCommand(WsRsp& rsp, WsCmd& cmd, CloudComm& comms, bool sign)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN:" << "Session::runCommand" << "method:" << cmd.method());
    int result = CloudCodes::eNoError;
    do {
        if (sign && mpoApi->sign(cmd) != CloudCodes::eNoError) {
            result = CloudCodes::eSignCommand;
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "application" << mpoApi->application() << "error,"
                                                           << codeText(result));
            break;
        }
        quint64 size = 0;
        if (!cmd.format(size)) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to format command");
            result = CloudCodes::eCreateCommand;
            break;
        }
        for (int attempt = 0;; ++attempt) {
            if (!comms.connected())
                comms.connect();
            if (!comms.connected()) {
                QTRACE(Quarn::eTraceApplication, TraceAlways, << "Not connected and failed to connect to cloud");
                throw CloudException(CloudCodes::eConnectUrl);
            }
            try {
                result = comms.send(cmd, size);
                break;
            } catch (CloudException const& exception) {
                QTRACE(Quarn::eTraceApplication, TraceAlways, << "Got cloud socket exception on send"
                                                               << exception.text());
                if (attempt > 0)
                    throw CloudException(exception.code());
                comms.close();
                cmd.dataReset();
            }
        }
        if (result != CloudCodes::eNoError) {
            traceResult(result, cmd);
            break;
        }
        if (meMode == eModeUpload) {
            QTRACE(Quarn::eTraceApplication, TraceDebug, << "Dont wait for the response in upload mode");
            break;
        }
        try {
            result = comms.read(rsp);
        } catch (CloudException const& exception) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Got cloud socket exception on read" << exception.text());
            comms.close();
            throw CloudException(exception.code());
        }
        if (result != CloudCodes::eNoError)
            traceResult(result, cmd);
    } while (false);
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "OUT:" << "Session::runCommand" << codeText(result));
    return result;
}

int Session::subCommand(WsRsp& rsp, WsCmd& cmd, QString const& url, bool sign)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN:" << "Session::subCommand" << "method:" << cmd.method()
                                                  << "url:" << url);
    int result = CloudCodes::eNoError;
    if (moSubCmdComms.connected()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Sub command connection unexpectedly connected");
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Error: `! moSubCmdComms.connected()' failed.");
        moSubCmdComms.reset();
    }
    QString host;
    quint32 port = muiPort;
    splitNode(url, muiPort, host, port);
    QHostInfo info;
    if (!CloudComm::resolveUrl(info, host)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to resolve URL for" << url);
        result = CloudCodes::eResolveUrl;
    } else {
        moSubCmdComms.reset(info.addresses(), port, host);
        if (!moSubCmdComms.connect()) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to connect to URL" << url << "port" << port);
            throw CloudException(CloudCodes::eConnectUrl);
        }
        try {
            result = runCommand(rsp, cmd, moSubCmdComms, sign);
        } catch (CloudException const&) {
            moSubCmdComms.reset();
            throw;
        }
        if (result == CloudCodes::eNoError && (meMode == eModeUpload || meMode == eModeDownload)) {
            QTRACE(Quarn::eTraceApplication, TraceDebug, << "Sub-command connection stays open for the transfer");
        } else {
            QTRACE(Quarn::eTraceApplication, TraceDebug, << "Sub-command closing connection");
            moSubCmdComms.reset();
        }
    }
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "OUT:" << "Session::subCommand" << codeText(result));
    return result;
}

unsigned Session::renewing(std::function<unsigned()> const& operation)
{
    unsigned result = operation();
    if (result != CloudCodes::eSessionTimeout || mbRenewing)
        return result;
    QTRACE(Quarn::eTraceApplication, TraceAlways, << "Cloud session has timed out, logging in again");
    mbRenewing = true;
    result = loginWith(mbDetailsLogin ? &moLoginDetails : nullptr);
    if (result == CloudCodes::eNoError) {
        result = operation();
        if (result == CloudCodes::eSessionTimeout) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Cloud session timed out again after a new login");
            result = CloudCodes::eConnectUrl;
        }
    }
    mbRenewing = false;
    return result;
}

unsigned Session::loginWith(Quarn::XmlList const* details)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "IN:" << "Session::login");
    mpoCmd = std::make_shared<WsCmd>();
    int result = details != nullptr ? mpoApi->login(*mpoCmd, *details) : mpoApi->login(*mpoCmd);
    if (result != CloudCodes::eNoError) {
        traceResult(result, *mpoCmd);
        return static_cast<unsigned>(result);
    }
    WsRsp reply(WsRsp::eDataDestString);
    result = runCurrent(reply, false);
    if (result == CloudCodes::eNoError)
        result = mpoApi->login(reply);
    if (result != CloudCodes::eNoError) {
        traceResult(result, *mpoCmd);
        return static_cast<unsigned>(result);
    }
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Successful login to cloud");
    return CloudCodes::eNoError;
}

unsigned Session::login(Quarn::XmlList const& details)
{
    if (!mpoApi)
        return CloudCodes::eInternalError;
    moLoginDetails = details.clone();
    mbDetailsLogin = true;
    return loginWith(&moLoginDetails);
}

unsigned Session::login()
{
    if (!mpoApi)
        return CloudCodes::eInternalError;
    mbDetailsLogin = false;
    try {
        return loginWith(nullptr);
    } catch (CloudException const& exception) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Got cloud connection exception in cloud login, reason:"
                                                        << exception.text());
        return static_cast<unsigned>(exception.code());
    }
}

unsigned Session::deleteDirectory(QString const& path)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN:deleteDirectory" << path);
    return renewing([&]() -> unsigned {
        mpoCmd = std::make_shared<WsCmd>();
        int result = mpoApi->deleteDir(*mpoCmd, path);
        WsRsp reply(WsRsp::eDataDestString);
        if (result == CloudCodes::eNoError)
            result = runCurrent(reply, true);
        if (result == CloudCodes::eNoError)
            result = mpoApi->deleteDir(reply);
        if (result != CloudCodes::eNoError) {
            traceResult(result, *mpoCmd);
            return static_cast<unsigned>(result);
        }
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Successful deleteDirectory:" << path);
        return CloudCodes::eNoError;
    });
}

unsigned Session::deleteFile(QString const& path)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN:deleteFile" << path);
    return renewing([&]() -> unsigned {
        mpoCmd = std::make_shared<WsCmd>();
        int result = mpoApi->deleteFile(*mpoCmd, path);
        WsRsp reply(WsRsp::eDataDestString);
        if (result == CloudCodes::eNoError)
            result = runCurrent(reply, true);
        if (result == CloudCodes::eNoError)
            result = mpoApi->deleteFile(reply);
        if (result != CloudCodes::eNoError) {
            traceResult(result, *mpoCmd);
            return static_cast<unsigned>(result);
        }
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Successful deleteFile:" << path);
        return CloudCodes::eNoError;
    });
}

unsigned Session::fileInfo(QString const& path, bool& exists, bool& isFile, quint64& size)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN:fileInfo" << path);
    return renewing([&]() -> unsigned {
        mpoCmd = std::make_shared<WsCmd>();
        int result = mpoApi->fileInfo(*mpoCmd, path);
        WsRsp reply(WsRsp::eDataDestString);
        if (result == CloudCodes::eNoError)
            result = runCurrent(reply, true);
        if (result == CloudCodes::eNoError)
            result = mpoApi->fileInfo(reply, exists, isFile, size);
        if (result != CloudCodes::eNoError) {
            traceResult(result, *mpoCmd);
            return static_cast<unsigned>(result);
        }
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Successful fileInfo:" << path);
        return CloudCodes::eNoError;
    });
}

unsigned Session::createDirectory(QString const& path)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN:" << "Session::createDirectory" << path);
    unsigned const code = renewing([&]() -> unsigned {
        mpoCmd = std::make_shared<WsCmd>();
        int result = mpoApi->createDir(*mpoCmd, path);
        WsRsp reply(WsRsp::eDataDestString);
        if (result == CloudCodes::eNoError)
            result = runCurrent(reply, true);
        if (result == CloudCodes::eNoError)
            result = mpoApi->createDir(reply);
        if (result != CloudCodes::eNoError)
            traceResult(result, *mpoCmd);
        return static_cast<unsigned>(result);
    });
    QTRACE(Quarn::eTraceApplication, TraceAlways, << "OUT:" << "Session::createDirectory"
                                                   << (code == CloudCodes::eNoError));
    return code;
}

unsigned Session::upload(QString const& localFile, QString const& destFile, QString const& destFolder)
{
    QFileInfo const info(localFile);
    if (!info.exists() || !info.isFile()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Upload file" << localFile << "does not exist or is not a file");
        return CloudCodes::eFileNotFound;
    }
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN:upload");
    return renewing([&]() -> unsigned {
        auto command = std::make_shared<WsDataCmd>(true);
        mpoCmd = command;
        int result = mpoApi->upload(*command, localFile, static_cast<quint64>(info.size()), destFile, destFolder);
        WsRsp reply(WsRsp::eDataDestString);
        if (result == CloudCodes::eNoError)
            result = runCurrent(reply, false);
        if (result == CloudCodes::eNoError)
            result = mpoApi->upload(reply);
        if (result != CloudCodes::eNoError) {
            traceResult(result, *mpoCmd);
            return static_cast<unsigned>(result);
        }
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Successful upload, file" << localFile);
        return CloudCodes::eNoError;
    });
}

unsigned Session::upload(Quarn::Extent const& data, QString const& destFile, QString const& destFolder)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN:" << "Session::upload" << "(buffer)");
    return renewing([&]() -> unsigned {
        auto command = std::make_shared<WsDataCmd>(true);
        mpoCmd = command;
        int result = mpoApi->upload(*command, data, data.available(), destFile, destFolder);
        WsRsp reply(WsRsp::eDataDestString);
        if (result == CloudCodes::eNoError)
            result = runCurrent(reply, false);
        if (result == CloudCodes::eNoError)
            result = mpoApi->upload(reply);
        if (result != CloudCodes::eNoError) {
            traceResult(result, *mpoCmd);
            return static_cast<unsigned>(result);
        }
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Successful buffer upload to" << destFolder << "/"
                                                       << destFile);
        return CloudCodes::eNoError;
    });
}

unsigned Session::upload(quint64 size, QString const& destFile, QString const& destFolder)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN:" << "Session::upload"
                                                  << "data size (no data will be sent yet)" << size);
    return renewing([&]() -> unsigned {
        auto command = std::make_shared<WsDataCmd>(false);
        mpoCmd = command;
        int result = mpoApi->upload(*command, size, destFile, destFolder);
        if (result != CloudCodes::eNoError) {
            traceResult(result, *mpoCmd);
            return static_cast<unsigned>(result);
        }
        meMode = eModeUpload;
        WsRsp reply(WsRsp::eDataDestString);
        result = runCurrent(reply, false);
        if (result != CloudCodes::eNoError) {
            meMode = eModeNone;
            traceResult(result, *mpoCmd);
            return static_cast<unsigned>(result);
        }
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Sent headers for upload to" << destFolder << "/"
                                                       << destFile);
        return CloudCodes::eNoError;
    });
}

CloudComm& Session::transferComms()
{
    return mpoCmd && mpoCmd->subCommand() ? moSubCmdComms : moComms;
}

unsigned Session::writeFile(Quarn::Extent const& data)
{
    bool const sub = mpoCmd && mpoCmd->subCommand();
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN:" << "Session::writeFile" << "data available:"
                                                  << data.available() << "subcommand" << sub);
    if (meMode != eModeUpload) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Write error, file was not opened for writing");
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Error: `eModeUpload == meMode' failed.");
        return CloudCodes::eUploadUrl;
    }
    CloudComm& comms = transferComms();
    int result = CloudCodes::eNoError;
    if (sub && !comms.connected()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Sub command socket has closed");
        result = CloudCodes::eSocketError;
        comms.reset();
    } else {
        try {
            result = comms.send(data.at(), data.available());
        } catch (CloudException const& exception) {
            result = exception.code();
        }
        if (result != CloudCodes::eNoError && sub)
            comms.reset();
    }
    if (result != CloudCodes::eNoError) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to send writeFile:" << codeText(result)
                                                       << "subcommand:" << sub);
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Error: `CloudCodes::eNoError == eErr' failed.");
        meMode = eModeNone;
    }
    if (comms.connected() && comms.dataAvailable()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Data available during an upload, possible error");
        WsRsp reply(WsRsp::eDataDestString);
        try {
            result = comms.read(reply);
        } catch (CloudException const& exception) {
            result = exception.code();
        }
        if (result == CloudCodes::eNoError)
            result = mpoApi->upload(reply);
        if (result != CloudCodes::eNoError)
            traceResult(result, *mpoCmd);
    }
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "OUT:" << "Session::writeFile" << "result" << codeText(result));
    return static_cast<unsigned>(result);
}

unsigned Session::uploadReply()
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN:" << "Session::uploadReply");
    auto const* command = dynamic_cast<WsDataCmd const*>(mpoCmd.get());
    if (meMode != eModeUpload || command == nullptr) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Error: `eModeUpload == meMode' failed.");
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Request for upload reply in wrong mode");
        meMode = eModeNone;
        return CloudCodes::eUploadUrl;
    }
    bool const sub = command->subCommand();
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN:" << "Session::uploadReply" << "subcommand:" << sub);
    CloudComm& comms = transferComms();
    WsRsp reply(WsRsp::eDataDestString);
    int result = CloudCodes::eNoError;
    try {
        comms.send("\r\n", 2);
        comms.send(command->finalBoundary().constData(), static_cast<unsigned>(command->finalBoundary().size()));
        result = comms.read(reply);
    } catch (CloudException const& exception) {
        result = exception.code();
    }
    if (result == CloudCodes::eNoError)
        result = mpoApi->upload(reply);
    if (result != CloudCodes::eNoError)
        traceResult(result, *mpoCmd);
    if (sub && comms.connected()) {
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Closing sub command socket");
        comms.reset();
    }
    meMode = eModeNone;
    return static_cast<unsigned>(result);
}

unsigned Session::download(quint64& size, QString const& file, QString const& folder, int destination, QString& text,
                           std::shared_ptr<QByteArray>& buffer)
{
    if (file.isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "download command passed invalid cloud path");
        return CloudCodes::eInvalidArguments;
    }
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN:download, cloud path" << file);
    return renewing([&]() -> unsigned {
        mpoCmd = std::make_shared<WsCmd>();
        int result = mpoApi->download(*mpoCmd, file, folder);
        if (result != CloudCodes::eNoError) {
            traceResult(result, *mpoCmd);
            return static_cast<unsigned>(result);
        }
        WsRsp reply(text, static_cast<WsRsp::DataDestE>(destination));
        if (destination == WsRsp::eDataDestBuffer) {
            QTRACE(Quarn::eTraceApplication, TraceDebug, << "Enter download mode");
            meMode = eModeDownload;
        }
        result = runCurrent(reply, false);
        if (result != CloudCodes::eNoError) {
            traceResult(result, *mpoCmd);
            if (meMode == eModeDownload) {
                // Nothing is left to read on a failed download.
                meMode = eModeNone;
                moSubCmdComms.reset();
            }
            return static_cast<unsigned>(result);
        }
        size = reply.contentLength();
        if (destination == WsRsp::eDataDestRspBuffer) {
            buffer = reply.dataBuffer();
            if (!buffer)
                QTRACE(Quarn::eTraceApplication, TraceAlways, << "Error: `oRsp.dataBuffer()' failed.");
        } else if (destination == WsRsp::eDataDestString || destination == WsRsp::eDataDestFile) {
            text = reply.text();
        }
        if (meMode == eModeDownload && size == 0) {
            meMode = eModeNone;
            moSubCmdComms.reset();
        }
        return CloudCodes::eNoError;
    });
}

unsigned Session::download(quint64& size, std::shared_ptr<QByteArray>& buffer, QString const& file,
                           QString const& folder)
{
    QString text;
    try {
        return download(size, file, folder, WsRsp::eDataDestRspBuffer, text, buffer);
    } catch (CloudException const&) {
        meMode = eModeNone;
        throw;
    }
}

unsigned Session::download(quint64& size, QString const& file, QString const& folder)
{
    QString text;
    std::shared_ptr<QByteArray> buffer;
    try {
        return download(size, file, folder, WsRsp::eDataDestBuffer, text, buffer);
    } catch (CloudException const&) {
        meMode = eModeNone;
        throw;
    }
}

unsigned Session::readFile(int& got, QByteArray& buffer, unsigned size, quint64 outstanding)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN:" << "Session::readFile" << "readsize:" << size
                                                  << "outstanding" << outstanding);
    if (meMode != eModeDownload) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Read error, file was not opened for reading");
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Error: `eModeDownload == meMode' failed.");
        return CloudCodes::eDownloadUrl;
    }
    bool const sub = mpoCmd && mpoCmd->subCommand();
    CloudComm& comms = transferComms();
    // Never ask for more than the body still holds.
    quint64 const before = got > 0 ? static_cast<quint64>(got) : 0;
    if (outstanding > before)
        size = static_cast<unsigned>(std::min<quint64>(size, outstanding - before));
    int result = CloudCodes::eNoError;
    if (!comms.connected()) {
        if (sub)
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Sub command socket has closed");
        result = CloudCodes::eSocketError;
    } else {
        qint64 count = got;
        try {
            result = comms.readData(count, buffer, size);
        } catch (CloudException const& exception) {
            result = exception.code();
        }
        got = static_cast<int>(count);
        if (result == CloudCodes::eNoError && sub && static_cast<quint64>(got) >= outstanding) {
            meMode = eModeNone;
            moSubCmdComms.reset();
        }
    }
    if (result != CloudCodes::eNoError) {
        if (sub)
            moSubCmdComms.reset();
        got = -1;
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "readFile failed:" << codeText(result) << "subcommand:"
                                                       << sub);
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Error: `CloudCodes::eNoError == eErr' failed.");
        meMode = eModeNone;
    }
    return static_cast<unsigned>(result);
}

unsigned Session::readFile(int& got, char* buffer, unsigned size, quint64 outstanding)
{
    QByteArray bytes;
    int const before = got;
    unsigned const result = readFile(got, bytes, size, outstanding);
    if (result == CloudCodes::eNoError && got > before)
        std::memcpy(buffer, bytes.constData(), std::min<unsigned>(size, static_cast<unsigned>(got - before)));
    return result;
}
