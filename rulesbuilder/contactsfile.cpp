#include "rulesbuilder/contactsfile.h"

#include "baselibrary/trace.h"

#include <algorithm>

using Quarn::eTraceApplication;

ContactsFile::ContactsFile(Quarn::MachineName const& node, Compiler* compiler)
    : XmlRulesFile(FILE_NAME, QStringLiteral("1.0"), node, compiler,
                   QStringLiteral("Error 10014: Failed to open contacts file for '"))
{
    if (!fileOk())
        reportFailure();
}

ContactsFile::~ContactsFile()
{
    if (mtContacts.isEmpty())
        return;
    if (!fileOk()) {
        QTRACE(eTraceApplication, TraceAlways, << "Cannot write contacts stream - file not open");
        return;
    }
    std::sort(mtContacts.begin(), mtContacts.end(), [](Quarn::MachineName const& one, Quarn::MachineName const& other) {
        return one.fullName() < other.fullName();
    });
    for (Quarn::MachineName const& contact : mtContacts) {
        beginList(QStringLiteral("Machine"));
        writeValue(QStringLiteral("Name"), contact.fullName(), Quarn::XmlList::TYPE_STRING);
        endList();
    }
}

void ContactsFile::addContact(Quarn::MachineName const& machine)
{
    // A foreign machine without a proxy has nobody to reach.
    if (machine == node() || machine.fullName().isEmpty())
        return;
    QTRACE(eTraceApplication, TraceTesting,
           << "Contacts file for" << node().fullName() << "to " << machine.fullName());
    if (!mtContacts.contains(machine))
        mtContacts.append(machine);
}
