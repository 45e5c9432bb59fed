/*
 * Turns a user, a group and a mask into a security descriptor on construction, and carries the
 * three values as an XML list. The descriptor itself stays out of the list: the constructor that
 * reads a list builds it again from those values.
 */
#include "replication/common/replicationsecurity.h"

#include "replication/common/securitywindows.h"

QString const ReplicationSecurity::OBJECT_NAME = QStringLiteral("ReplicationSecurity");
QString const ReplicationSecurity::TYPE = QStringLiteral("Windows");

ReplicationSecurity::ReplicationSecurity(QString const& user, QString const& group, std::uint32_t mask)
    : msUser(user), msGroup(group), muiMask(mask)
{
    createSecurityOverrride(mqSecurityDescriptor, msUser, msGroup, muiMask);
}

ReplicationSecurity::ReplicationSecurity(Quarn::XmlList const& list) : muiMask(0)
{
    QString type;
    // Leaving here keeps the names and the descriptor empty and the mask 0.
    if (!list.isObject(OBJECT_NAME) || !list.get(type, QStringLiteral("Type")) || type != TYPE)
        return;
    QString user;
    QString group;
    unsigned mask = 0;
    // The results of these reads are ignored, so a list lacking a field still gets as far as the
    // descriptor call below.
    list.get(user, QStringLiteral("User"));
    list.get(group, QStringLiteral("Group"));
    list.get(mask, QStringLiteral("Mask"));
    msUser = user;
    msGroup = group;
    muiMask = mask;
    createSecurityOverrride(mqSecurityDescriptor, msUser, msGroup, muiMask);
}

Quarn::XmlList ReplicationSecurity::toXml() const
{
    Quarn::XmlList list;
    list.setObjectName(OBJECT_NAME);
    list.set(QStringLiteral("Type"), TYPE, Quarn::XmlList::eSetModify);
    list.set(QStringLiteral("User"), msUser, Quarn::XmlList::eSetModify);
    list.set(QStringLiteral("Group"), msGroup, Quarn::XmlList::eSetModify);
    list.set(QStringLiteral("Mask"), static_cast<unsigned>(muiMask), Quarn::XmlList::eSetModify);
    return list;
}
