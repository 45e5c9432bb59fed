/*
 * Turns a node group, its members and its description into a small XML document and stores it as
 * one file per group. Writing resolves the file's path, takes a lock on it, builds the full text
 * in memory and only then replaces the file. The functions share no state beyond two constants, so
 * the result rests on the arguments and their member order.
 */
#include "ui/nodegroupfile.h"

#include "ui/uipaths.h"

#include "baselibrary/privilegechecker.h"
#include "baselibrary/trace.h"
#include "platform/atomicfile.h"

#include <QDir>
#include <QXmlStreamWriter>

namespace {

QString const MIXED = QStringLiteral("Mixed");
// Work files are root's and the administrators' group's to read.
unsigned const GROUP_FILE_MODE = 0640;

} // namespace

// Folds the member types, in list order, into one. Linux, Linux gives Linux; Linux, AIX gives
// Mixed, which later named types cannot undo. A lone Unknown also gives Mixed, and no members give
// an empty type.
QString NodeGroupFile::groupType(QList<Member> const& members)
{
    QString type;
    for (Member const& member : members) {
        if (member.msType.isEmpty())
            type.clear();
        else if (type.isEmpty())
            type = member.msType == QLatin1String("Unknown") ? MIXED : member.msType;
        else if (member.msType != type)
            type = MIXED;
    }
    return type;
}

QByteArray NodeGroupFile::text(QString const& name, QList<Member> const& members, QString const& description)
{
    // The DOM serializer's attribute order follows a seeded hash and changes
    // from run to run; the stream writer gives the same form in a fixed order.
    QByteArray bytes;
    QXmlStreamWriter writer(&bytes);
    writer.setAutoFormatting(true);
    writer.setAutoFormattingIndent(4);
    writer.writeStartElement(QStringLiteral("root"));
    if (members.isEmpty())
        writer.writeEmptyElement(QStringLiteral("Group"));
    else
        writer.writeStartElement(QStringLiteral("Group"));
    writer.writeAttribute(QStringLiteral("name"), name);
    writer.writeAttribute(QStringLiteral("type"), groupType(members));
    for (Member const& member : members) {
        writer.writeEmptyElement(QStringLiteral("Node"));
        writer.writeAttribute(QStringLiteral("name"), member.msName);
        writer.writeAttribute(QStringLiteral("type"), member.msType);
    }
    // An empty group was written as an empty element, so an end call here would close root instead
    // and leave Description outside it.
    if (!members.isEmpty())
        writer.writeEndElement();
    writer.writeEmptyElement(QStringLiteral("Description"));
    writer.writeAttribute(QStringLiteral("value"), description);
    writer.writeEndElement();
    writer.writeEndDocument();
    // Without a declaration the writer still opens with a line break.
    if (bytes.startsWith('\n'))
        bytes.remove(0, 1);
    return bytes;
}

QString NodeGroupFile::path(QString const& name, QString const& folder)
{
    return QDir(folder.isEmpty() ? uiSavesPath() : folder).filePath(name + QStringLiteral(".res"));
}

bool NodeGroupFile::write(QString const& name, QList<Member> const& members, QString const& description,
                          QString const& folder)
{
    QString const file = path(name, folder);
    Quarn::Platform::FileLock lock(file);
    unsigned error = lock.error();
    unsigned group = 0;
    long long const gid = Quarn::PrivilegeChecker::adminGroupId(group) ? static_cast<long long>(group) : -1;
    // Without the lock the replacement is not attempted, and the traced error is then the lock's
    // own. A group id of -1 means the administrators' group was not found.
    if (!lock.isLocked() ||
        !Quarn::Platform::replaceFile(file, text(name, members, description), GROUP_FILE_MODE, gid, error)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "NodeGroupFile: cannot write" << file << "error" << error);
        return false;
    }
    return true;
}
