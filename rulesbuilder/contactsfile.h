#ifndef RULESBUILDER_CONTACTSFILE_H
#define RULESBUILDER_CONTACTSFILE_H

#include "rulesbuilder/xmlrulesfile.h"

#include <QList>

// The writer of a node's "contacts.cfg": the machines the node must be able
// to reach once its new rules are active (those it sends to, those that send
// to it, the stores it shares data with). Each machine is listed once, never
// the node itself, in name order, when the writer is destroyed.
class ContactsFile : public XmlRulesFile {
public:
    static inline QString const FILE_NAME = QStringLiteral("contacts.cfg");

    ContactsFile(Quarn::MachineName const& node, Compiler* compiler);
    ~ContactsFile() override;

    void addContact(Quarn::MachineName const& machine);

private:
    QList<Quarn::MachineName> mtContacts;
};

#endif
