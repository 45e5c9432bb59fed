#include "replication/catalogstore/webservice/login.h"

#include "baselibrary/trace.h"

Login::Login(Quarn::XmlList const& authorization)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN:" << "Login::Login");
    if (authorization.isEmpty())
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Error: `!roAuth.isEmpty()' failed.");
    if (!authorization.get(msUsername, QStringLiteral("Username"))) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get login username");
        return;
    }
    if (!authorization.get(msPassword, QStringLiteral("Password"))) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get login password");
        return;
    }
    if (!authorization.get(msAppKey, QStringLiteral("AppKey"))) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get login application key");
        return;
    }
    mbValid = true;
}

AuthToken::~AuthToken() = default;
