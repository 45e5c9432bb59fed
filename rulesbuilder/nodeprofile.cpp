#include "rulesbuilder/nodeprofile.h"

#include "rulesbuilder/uiworkfile.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/trace.h"

#include <QFileInfo>

using Quarn::eTraceApplication;

namespace {

QString const MACHINE = QStringLiteral("Machine");
QString const QUARN = QStringLiteral("Quarn");
QString const OS_DETAILS = QStringLiteral("OsDetails");

QString localProfilePath()
{
    QString const config = Quarn::FixedPath::config();
    return config.isEmpty() ? QString() : config + QStringLiteral("/profile.cfg");
}

} // namespace

NodeProfile::NodeProfile(Quarn::MachineName const& machine)
    : mbLoaded(false), mbAuthorized(false), mbValid(false)
{
    QString const path = profilePath(machine);
    mbLoaded = !path.isEmpty() && loadExisting(*this, path);
    if (!mbLoaded) {
        QTRACE(eTraceApplication, TraceVerbose, << "Failed to open the profile file" << path);
        return;
    }
    Quarn::XmlList machineList;
    if (get(machineList, MACHINE)) {
        machineList.get(msName, QStringLiteral("Name"));
        machineList.get(moOsDetails, OS_DETAILS);
        mbValid = true;
    }
    Quarn::XmlList quarn;
    if (get(quarn, QUARN))
        quarn.get(mbAuthorized, QStringLiteral("Authorized"));
}

bool NodeProfile::allowed(QString const& capability) const
{
    if (!mbLoaded)
        return false;
    Quarn::XmlList quarn;
    Quarn::XmlList role;
    bool allowed = false;
    return get(quarn, QUARN) && quarn.get(role, capability) && role.get(allowed, QStringLiteral("Allowed")) && allowed;
}

unsigned NodeProfile::osType() const
{
    unsigned type = 0;
    return moOsDetails.get(type, QStringLiteral("Type")) ? type : 0;
}

unsigned NodeProfile::osVersion() const
{
    unsigned version = 0;
    return moOsDetails.get(version, QStringLiteral("Version")) ? version : 0;
}

QString NodeProfile::profilePath(Quarn::MachineName const& machine)
{
    if (machine.fullName().isEmpty())
        return QString();
    if (machine == thisMachine())
        return localProfilePath();
    if (!isPlainName(machine.fullName()) || Quarn::FixedPath::masterProfiles().isEmpty())
        return QString();
    return Quarn::FixedPath::masterProfile(machine.fullName());
}

Quarn::MachineName NodeProfile::thisMachine()
{
    Quarn::MachineName const& attached = Quarn::Context::address().machine();
    if (!attached.fullName().isEmpty())
        return attached;
    Quarn::MachineName const& context = Quarn::Context::machineName();
    if (!context.fullName().isEmpty())
        return context;
    Quarn::Config profile;
    QString const path = localProfilePath();
    Quarn::XmlList machineList;
    QString name;
    if (!path.isEmpty() && loadExisting(profile, path) && profile.get(machineList, MACHINE))
        machineList.get(name, QStringLiteral("Name"));
    return Quarn::MachineName(name);
}

bool NodeProfile::loadExisting(Quarn::Config& config, QString const& path)
{
    if (!QFileInfo(path).isFile())
        return false;
    return config.load(path, QString()) && config.isValid();
}
