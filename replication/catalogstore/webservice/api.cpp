/*
 * Fills a web command from two sources, the provider's command table and the cloud's application
 * entry, and chooses the provider class for a cloud. A session gets its Api from
 * ApiFactory::create(), and the provider's operations can then call commandParams() with a table
 * name. The table is loaded in the constructor, so a bad one shows up only when the first command
 * is asked for.
 */
#include "replication/catalogstore/webservice/api.h"

#include "replication/catalogstore/webservice/cloud.h"
#include "replication/catalogstore/webservice/cloudcodes.h"
#include "replication/catalogstore/webservice/nvnxapi.h"
#include "replication/catalogstore/webservice/wscmd.h"

#include "baselibrary/trace.h"

Api::Api(Cloud const& cloud, QString const& application, QString const& commandFile)
    : mpoCloud(&cloud), msApplication(application), moCommands(commandFile, application)
{
}

Api::~Api() = default;

int Api::commandParams(WsCmd& command, QString const& name)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Getting command params for command:" << name);
    // Checked before anything is written, so a command refused here is left as the caller passed
    // it.
    if (!moCommands.isValid()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Invalid commands, cloud" << mpoCloud->name()
                                                       << ", application" << msApplication);
        return CloudCodes::eCreateCommand;
    }
    command.nameSpace(moCommands.nameSpace(name));
    command.method(moCommands.method(name));
    command.request(moCommands.request(name));
    // An application the cloud does not hold comes back as a null pointer. Its url then becomes
    // empty, and the check further down turns that into eCreateCommand.
    std::shared_ptr<Cloud::Application> const application = mpoCloud->application(msApplication);
    command.url(application ? application->url() : QString());
    command.basePath(application ? application->basePath() : QString());
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "command namespace:" << command.nameSpace() << ", method:"
                                                  << command.method() << ", request:" << command.request() << ", url:"
                                                  << command.url());
    // Only the verb and the host are required. An empty namespace, method or base path passes, and
    // an empty base path is a normal setting for a service at the root.
    if (command.request().isEmpty() || command.url().isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get command list parameters, cmd: " << name);
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Error: `false' failed.");
        return CloudCodes::eCreateCommand;
    }
    return CloudCodes::eNoError;
}

bool ApiFactory::create(std::shared_ptr<Api>& api, Cloud const& cloud, QString const& application, Session& session)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Create api for cloud" << cloud.name());
    // The provider name is compared without regard to case, so "Nirvanix" matches too. For another
    // name `api` keeps its old value, so callers must go by the result.
    if (cloud.name().compare(QStringLiteral("nirvanix"), Qt::CaseInsensitive) == 0) {
        api = std::make_shared<NvnxApi>(cloud, application, session);
        return true;
    }
    QTRACE(Quarn::eTraceApplication, TraceAlways, << "Unable to create api object for unknown cloud");
    return false;
}
