#include "cli/diagbundle/tracesettings.h"

#include "baselibrary/filterconfig.h"
#include "baselibrary/trace.h"
#include "cli/common/clitool.h"
#include "cli/diagbundle/servicecontrol.h"
#include "platform/registry.h"

#include <QDir>

#include <iostream>
#include <string>

namespace Quarn::Diag {

using Cli::printLine;

namespace {

QString const SUITE_KEY = QStringLiteral("SOFTWARE\\Quarn Software");
std::size_t const MAXIMUM_ANSWER = 79;

} // namespace

TraceSettings::TraceSettings(QString const& level, QString const& toFile, QString const& directory)
    : msLevel(level), msToFile(toFile), msDirectory(directory)
{
}

bool TraceSettings::setProfileTraceLevel(Config& profile, QString const& text)
{
    static char const* const LEVELS[] = {"TraceAlways", "TraceTesting", "TraceNormal", "TraceVerbose", "TraceDebug"};
    QString level;
    for (char const* name : LEVELS)
        if (text.compare(QLatin1String(name), Qt::CaseInsensitive) == 0) {
            level = QLatin1String(name);
            break;
        }
    if (level.isEmpty()) {
        printLine(std::cerr, QStringLiteral("Unknown trace level: ") + text);
        printLine(std::cerr, "Valid trace levels: TraceAlways; TraceTesting; TraceNormal;");
        printLine(std::cerr, "                    TraceVerbose; TraceDebug");
        return false;
    }
    QString old;
    if (profile.get(old, QStringLiteral("DefaultTraceLevel")))
        QTRACE(eTraceApplication, TraceNormal, << "Changing trace level from " << old << " to " << level);
    else
        QTRACE(eTraceApplication, TraceNormal, << "Setting to set trace level" << level);
    return profile.set(QStringLiteral("DefaultTraceLevel"), level, XmlList::eSetModify);
}

bool TraceSettings::setProfileTraceToFile(Config& profile, QString const& text)
{
    bool value = false;
    bool known = false;
    for (char const* word : {"True", "Yes", "T", "Y"})
        if (text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0)
            value = known = true;
    for (char const* word : {"False", "No", "F", "N"})
        if (text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0)
            known = true;
    if (!known) {
        printLine(std::cerr, QStringLiteral("Unknown trace_to_file value: ") + text);
        return false;
    }
    return profile.set(QStringLiteral("BoolTraceToFile"), value, XmlList::eSetModify);
}

bool TraceSettings::setRegistryTraceDirectory(QString const& directory)
{
    Platform::Registry registry;
    if (!registry.isValid())
        return false;
    // The base library reads the trace folder as a string value.
    if (registry.writeString(SUITE_KEY, QStringLiteral("Trace"), directory) != Platform::Registry::eRegistryOk) {
        printLine(std::cerr, "Failed to set trace directory in registry");
        return false;
    }
    return true;
}

bool TraceSettings::apply(std::istream& answers)
{
    // A trace folder is emptied by a reset: it must be a real place of its own.
    if (!msDirectory.isEmpty() &&
        (!msDirectory.startsWith(QLatin1Char('/')) || QDir::cleanPath(msDirectory) == QLatin1String("/"))) {
        printLine(std::cerr, QStringLiteral("The trace directory must be an absolute path other than /: ") + msDirectory);
        return false;
    }
    ConfigLocal profile(QStringLiteral("profile.cfg"));
    FilterConfig driver;
    bool const hubRuns = isHubRunning();
    bool const filterRuns = isFilterRunning();
    bool profileChanged = false;
    bool driverChanged = false;
    if (!msLevel.isEmpty()) {
        if (!setProfileTraceLevel(profile, msLevel) || !driver.setTraceLevel(msLevel))
            return false;
        profileChanged = driverChanged = true;
    }
    if (!msToFile.isEmpty()) {
        if (!setProfileTraceToFile(profile, msToFile) || !driver.setTraceToFile(msToFile))
            return false;
        profileChanged = driverChanged = true;
    }
    if (!msDirectory.isEmpty()) {
        QString const directory = QDir::cleanPath(msDirectory);
        if (!setRegistryTraceDirectory(directory) || !driver.setTraceDirectory(directory))
            return false;
        driverChanged = true;
    }
    if (profileChanged && !profile.save()) {
        printLine(std::cerr, "Failed to save system profile file");
        return false;
    }
    if (driverChanged)
        driver.save();
    if (hubRuns || filterRuns) {
        for (;;) {
            std::cout << "Services are active. Do you want to restart them? (Y|N) ";
            std::cout.flush();
            std::string line;
            if (!std::getline(answers, line))
                break;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            QString const answer = line.size() > MAXIMUM_ANSWER ? QString() : QString::fromStdString(line);
            if (answer.compare(QLatin1String("Y"), Qt::CaseInsensitive) == 0 ||
                answer.compare(QLatin1String("Yes"), Qt::CaseInsensitive) == 0) {
                ServiceControl(ServiceControl::eRestart, QStringLiteral("all")).control();
                break;
            }
            if (answer.compare(QLatin1String("N"), Qt::CaseInsensitive) == 0 ||
                answer.compare(QLatin1String("No"), Qt::CaseInsensitive) == 0)
                break;
        }
    }
    return true;
}

} // namespace Quarn::Diag
