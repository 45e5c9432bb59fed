/*
 * Holds the pair of names that stands for a cloud target, turns it into a map key or list entries
 * and back, and compares and hashes it without regard to case.
 */
#include "replication/catalogstore/webservice/cloudlocation.h"

#include "baselibrary/trace.h"
#include "baselibrary/xmllisttrace.h"

#include <QHash>

Location::~Location() = default;

CloudLocation::CloudLocation(QString const& cloud, QString const& application)
    : msCloud(cloud), msApplication(application)
{
}

QString CloudLocation::key() const
{
    // "Main" and "Files" give "Main,Files".
    return msCloud + QLatin1Char(',') + msApplication;
}

bool CloudLocation::toXml(Quarn::XmlList& list) const
{
    // The second name is not tried when the first could not be set.
    return list.set(QStringLiteral("cloud"), msCloud, Quarn::XmlList::eSetModify) &&
           list.set(QStringLiteral("cloudApp"), msApplication, Quarn::XmlList::eSetModify);
}

bool CloudLocation::fromXml(Quarn::XmlList const& list)
{
    QTRACE(Quarn::eTraceTemplate, TraceDebug, << "IN:" << "CloudLocation::fromXml");
    QString cloud;
    QString application;
    if (!list.get(cloud, QStringLiteral("cloud")) || !list.get(application, QStringLiteral("cloudApp"))) {
        QTRACE(Quarn::eTraceTemplate, TraceAlways, << "Failed to get cloud location details from" << list);
        return false;
    }
    msCloud = cloud;
    msApplication = application;
    return true;
}

bool CloudLocation::operator==(CloudLocation const& other) const
{
    return msCloud.compare(other.msCloud, Qt::CaseInsensitive) == 0 &&
           msApplication.compare(other.msApplication, Qt::CaseInsensitive) == 0;
}

std::size_t qHash(CloudLocation const& location, std::size_t seed)
{
    // "Main","Files" and "MAIN","files" are equal and hash alike, though their key() texts differ;
    // a change to the comparison needs the same change here.
    return qHashMulti(seed, location.cloud().toCaseFolded(), location.application().toCaseFolded());
}
