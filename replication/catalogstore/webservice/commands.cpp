/*
 * Loads a "commands" list from a configuration file into a hash keyed by command name and answers
 * lookups from it. All parsing happens in the Commands constructor, which returns at the first
 * entry it cannot use and sets the valid flag as its last step. The lookups change nothing, so
 * isValid() is the one check a caller needs before relying on the table.
 */
#include "replication/catalogstore/webservice/commands.h"

#include "baselibrary/config.h"
#include "baselibrary/trace.h"

using Quarn::XmlList;
using Quarn::XmlListIterator;

// An entry counts as valid from the start: a missing namespace or command path is traced but does
// not reject it.
CommandDefinition::CommandDefinition(XmlList const& item, QString const& name) : mbValid(true)
{
    if (!item.get(msNameSpace, QStringLiteral("namespace")) || msNameSpace.isEmpty())
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "No namespace for command:" << name);
    // get() must run before isEmpty() looks at its result; "post" becomes "POST", while an absent
    // or empty value becomes "GET".
    if (!item.get(msRequest, QStringLiteral("request")) || msRequest.isEmpty())
        msRequest = QStringLiteral("GET");
    else
        msRequest = msRequest.toUpper();
    if (!item.get(msMethod, QStringLiteral("command")))
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "No command path for command:" << name);
}

Commands::Commands(QString const& fileName, QString const& application) : msApplication(application)
{
    Quarn::ConfigLocal const file(fileName);
    if (!file.isValid()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to create commands config object, file" << fileName
                                                       << "cloud" << application);
        return;
    }
    XmlListIterator const table = file.first(QStringLiteral("commands"));
    XmlList commands;
    if (table.isNull() || table.type() != XmlList::eTypeList || !file.get(commands, QStringLiteral("commands"))) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get commands list, file" << fileName << "cloud"
                                                       << application);
        return;
    }
    for (XmlListIterator it = commands.first(); !it.isNull(); it.next()) {
        XmlList const item = it.type() == XmlList::eTypeList ? it.getXmlList() : XmlList();
        if (it.type() != XmlList::eTypeList || item.isEmpty()) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get commands list, file" << fileName
                                                           << "cloud" << application);
            // Entries read before this one stay in the hash, so lookups can still find them
            // although isValid() is false.
            return;
        }
        QString const name = it.name();
        if (name.isEmpty()) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get command name, file" << fileName << "cloud"
                                                           << application);
            return;
        }
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Found command" << name);
        // QHash::insert replaces an existing value, so the last of two entries with equal names
        // wins.
        mtDefinitions.insert(name, CommandDefinition(item, name));
    }
    mbValid = true;
}

QString Commands::nameSpace(QString const& name) const
{
    QString const value = mtDefinitions.value(name).nameSpace();
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "command namespace:" << value);
    return value;
}

QString Commands::method(QString const& name) const
{
    QString const value = mtDefinitions.value(name).method();
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "command method:" << value);
    return value;
}

QString Commands::request(QString const& name) const
{
    // An unknown name gives an empty string here, not "GET", because that default is applied while
    // parsing an entry.
    QString const value = mtDefinitions.value(name).request();
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "command request:" << value);
    return value;
}

CommandDefinition Commands::definition(QString const& name) const
{
    return mtDefinitions.value(name);
}
