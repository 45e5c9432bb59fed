/*
 * Fills one resource group from its work file: the base class reads the file, then read() takes
 * one member from each Node element of the group, and dump() traces them afterwards. Trouble is
 * reported as a warning and leaves the caller with a count, so 0 stands alike for an unreadable
 * file, a file without a group and a group without members.
 */
#include "rulesbuilder/resources.h"

#include "baselibrary/trace.h"

using Quarn::eTraceApplication;

namespace {

QString const GROUP = QStringLiteral("Group");

} // namespace

Resources::Resources(QString const& path, Compiler* compiler) : UiWorkFile(path, compiler), muiCrc(fileCrc(path))
{
}

Resources::~Resources() = default;

int Resources::read()
{
    if (!UiWorkFile::read()) {
        warning(QStringLiteral("Warning 10097: Failed to read resource group '") + baseName() + QLatin1Char('\''));
        return 0;
    }
    QDomElement const group = rootElement(GROUP);
    QTRACE(eTraceApplication, TraceTesting, << "Read resource definition file: " << path() << " CRC " << muiCrc);
    if (group.isNull())
        return 0;
    QString const name = nameOf(group);
    // A wrong name is only reported; the members are read all the same.
    if (name != baseName())
        warning(QStringLiteral("Warning 10095: Resource group file '") + baseName() +
                QStringLiteral(".res contains unexpected group name '") + name + QLatin1Char('\''));
    for (QDomElement node = group.firstChildElement(QStringLiteral("Node")); !node.isNull();
         node = node.nextSiblingElement(QStringLiteral("Node"))) {
        Quarn::MachineName const member(nameOf(node));
        QTRACE(eTraceApplication, TraceTesting, << "Add resource " << member.fullName());
        // Members are appended without clearing the list, so read() belongs once to each object.
        mtMembers.append(ResourceNode{member});
    }
    if (!nextSameTag(group).isNull())
        warning(QStringLiteral("Warning 10096: Resource group file '") + baseName() +
                QStringLiteral(".res' contains more than one group definition"));
    return static_cast<int>(mtMembers.size());
}

void Resources::dump() const
{
    for (ResourceNode const& member : mtMembers)
        QTRACE(eTraceApplication, TraceTesting, << "  Resource Name " << member.moNode.fullName());
}
