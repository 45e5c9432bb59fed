#ifndef REPLICATION_CATALOGSTORE_WEBSERVICE_COMMANDS_H
#define REPLICATION_CATALOGSTORE_WEBSERVICE_COMMANDS_H

#include "baselibrary/xmllist.h"

#include <QHash>
#include <QString>

// One entry of the cloud command table: the command's namespace, the path of
// its web method and its HTTP verb (upper case, "GET" by default). Only the
// default definition, returned for an unknown name, is not valid.
class CommandDefinition {
public:
    CommandDefinition() = default;
    CommandDefinition(Quarn::XmlList const& item, QString const& name);

    QString const& nameSpace() const { return msNameSpace; }
    QString const& method() const { return msMethod; }
    QString const& request() const { return msRequest; }
    bool isValid() const { return mbValid; }

private:
    QString msNameSpace;
    QString msMethod;
    QString msRequest;
    bool mbValid = false;
};

// The command table "nvnxcommands.cfg" of one application's API, read once
// at construction and only read afterwards. Names match exactly; a table in
// which any entry failed is not valid as a whole.
class Commands {
public:
    Commands(QString const& fileName, QString const& application);

    bool isValid() const { return mbValid; }
    QString nameSpace(QString const& name) const;
    QString method(QString const& name) const;
    QString request(QString const& name) const;
    CommandDefinition definition(QString const& name) const;

private:
    QHash<QString, CommandDefinition> mtDefinitions;
    QString msApplication;
    bool mbValid = false;
};

#endif
