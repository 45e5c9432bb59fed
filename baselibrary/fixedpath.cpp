#include "baselibrary/fixedpath.h"

#include "baselibrary/trace.h"
#include "platform/protectionapi.h"
#include "platform/registry.h"

#include <QFileInfo>

namespace Quarn {

namespace {

QString const REGISTRY_KEY = QStringLiteral("SOFTWARE\\Quarn Software");

// A registry value is read as at most 2,048 bytes of UTF-16 text with its
// terminating NUL; a longer value counts as absent.
constexpr qsizetype MAX_REGISTRY_CHARACTERS = 2048 / 2 - 1;

// An environment value is read into 1,024 characters with its terminating NUL;
// a longer value counts as unset.
constexpr qsizetype MAX_ENVIRONMENT_CHARACTERS = 1024 - 1;

QString registryValue(Platform::Registry const& registry, QString const& name)
{
    QString value;
    if (registry.readString(REGISTRY_KEY, name, value) != Platform::Registry::eRegistryOk)
        return QString();
    qsizetype end = value.indexOf(QChar(0));
    if (end >= 0)
        value.truncate(end);
    if (value.size() > MAX_REGISTRY_CHARACTERS) {
        QTRACE(eTraceFixedPath, TraceAlways, << "Registry value" << name << "is too long, ignored");
        return QString();
    }
    QTRACE(eTraceFixedPath, TraceVerbose, << "Registry value" << name << "is" << value);
    return value;
}

// A value quoted whole in double or single quotes loses its quotes.
QString environmentValue(char const* name)
{
    QString value = qEnvironmentVariable(name);
    if (value.size() > MAX_ENVIRONMENT_CHARACTERS) {
        QTRACE(eTraceFixedPath, TraceAlways, << "Environment variable" << name << "is too long, ignored");
        return QString();
    }
    if (value.size() > 2) {
        QChar first = value.front();
        if ((first == QLatin1Char('"') || first == QLatin1Char('\'')) && value.back() == first)
            value = value.mid(1, value.size() - 2);
    }
    if (!value.isEmpty())
        QTRACE(eTraceFixedPath, TraceVerbose, << "Environment variable" << name << "is" << value);
    return value;
}

bool isDirectory(QString const& path)
{
    return !path.isEmpty() && QFileInfo(path).isDir();
}

} // namespace

bool FixedPath::mbInitialized = false;
QString FixedPath::msHome;
QString FixedPath::msConfig;
QString FixedPath::msRuntime;
QString FixedPath::msRulesBase;
QString FixedPath::msTmp;
QString FixedPath::msTrace;
QString FixedPath::msDb;
QString FixedPath::msDbMaster;
QString FixedPath::msMasterRulesBase;
QString FixedPath::msMasterRulesActive;
QString FixedPath::msMasterRulesLatest;
QString FixedPath::msMasterRulesDist;
QString FixedPath::msMasterRulesNew;
QString FixedPath::msMasterProfiles;
QString FixedPath::msUiSaves;
QString FixedPath::msLogKeeperSaves;
QString FixedPath::msGuiHome;
QString FixedPath::msMdStore;
QString FixedPath::msMdStoreService;
QString FixedPath::msMdStoreSnap;
QString FixedPath::msMdStoreCloudEvents;
QString FixedPath::msRepository;
QString FixedPath::msRepositoryStores;
QString FixedPath::msRepositoryStreams;
QString FixedPath::msRepositoryStreamData;

bool FixedPath::initialize()
{
    if (mbInitialized)
        return true;
    QTRACE_IN(eTraceFixedPath, << "initialize");

    QString home, trace, repository, stores, streams, streamData, catalogStore;
    Platform::Registry registry;
    if (registry.hasKey(REGISTRY_KEY)) {
        home = registryValue(registry, QStringLiteral("Home"));
        trace = registryValue(registry, QStringLiteral("Trace"));
        repository = registryValue(registry, QStringLiteral("Repository"));
        stores = registryValue(registry, QStringLiteral("RepositoryStores"));
        streams = registryValue(registry, QStringLiteral("RepositoryStreams"));
        streamData = registryValue(registry, QStringLiteral("RepositoryStreamData"));
        catalogStore = registryValue(registry, QStringLiteral("CatalogStore"));
    } else {
        QTRACE(eTraceFixedPath, TraceVerbose, << "No registry key" << REGISTRY_KEY << "in" << registry.filePath());
    }

    if (!isDirectory(home))
        home = environmentValue("QUARN_HOME");
    // One trailing separator goes; the root directory keeps its own.
    if (home.size() > 1 && home.endsWith(QLatin1Char('/')))
        home.chop(1);
    if (!isDirectory(home)) {
        QTRACE(eTraceFixedPath, TraceAlways, << "Failed to locate home directory" << home);
        QTRACE_OUT(eTraceFixedPath, << "initialize" << false);
        return false;
    }
    mbInitialized = true;

    if (trace.isEmpty())
        trace = environmentValue("QUARN_TRACE");
    if (repository.isEmpty())
        repository = environmentValue("QUARN_REPOSITORY");
    if (stores.isEmpty())
        stores = environmentValue("QUARN_REPOSITORY_STORES");
    if (streams.isEmpty())
        streams = environmentValue("QUARN_REPOSITORY_STREAMS");
    if (streamData.isEmpty())
        streamData = environmentValue("QUARN_REPOSITORY_STREAM_DATA");
    if (catalogStore.isEmpty())
        catalogStore = environmentValue("QUARN_CATALOG_STORE");

    msHome = QFileInfo(home).absoluteFilePath();
    msConfig = msHome + QStringLiteral("/db/config");
    msRuntime = msHome + QStringLiteral("/runtime");
    msRulesBase = msHome + QStringLiteral("/db/rules");
    msTmp = msHome + QStringLiteral("/runtime/tmp");
    msTrace = trace.isEmpty() ? msHome + QStringLiteral("/runtime/trace") : trace;
    msDb = msHome + QStringLiteral("/db");
    msDbMaster = msHome + QStringLiteral("/db/master");
    msMasterRulesBase = msHome + QStringLiteral("/db/master/rules");
    msMasterRulesActive = msHome + QStringLiteral("/db/master/rules/active");
    msMasterRulesLatest = msHome + QStringLiteral("/db/master/rules/latest");
    msMasterRulesDist = msHome + QStringLiteral("/db/master/rules/distribute");
    msMasterRulesNew = msHome + QStringLiteral("/runtime/tmp/rules/new");
    msMasterProfiles = msHome + QStringLiteral("/db/master/profiles");
    msUiSaves = msHome + QStringLiteral("/db/saves/ui");
    msLogKeeperSaves = msHome + QStringLiteral("/db/saves/logkeeper");
    msGuiHome = msHome + QStringLiteral("/resources/gui");

    // A node holds a repository only when both its locations are known.
    if (!repository.isEmpty() && !catalogStore.isEmpty()) {
        msMdStore = catalogStore;
        msMdStoreService = catalogStore + QStringLiteral("/svc");
        msMdStoreSnap = catalogStore + QStringLiteral("/snap");
        msMdStoreCloudEvents = catalogStore + QStringLiteral("/cloudevents");
        msRepository = repository;
        msRepositoryStores = stores.isEmpty() ? repository + QStringLiteral("/stores") : stores;
        msRepositoryStreams = streams.isEmpty() ? repository + QStringLiteral("/streams") : streams;
        // The stream data shares the streams' default directory under the
        // repository, even when the streams were placed elsewhere.
        msRepositoryStreamData = streamData.isEmpty() ? repository + QStringLiteral("/streams") : streamData;
    }

    QTRACE(eTraceFixedPath, TraceNormal, << "Home directory" << msHome << "repository" << msRepository << "catalog store" << msMdStore);
    QTRACE_OUT(eTraceFixedPath, << "initialize" << true);
    return true;
}

void FixedPath::reset()
{
    mbInitialized = false;
    for (QString* path : {&msHome, &msConfig, &msRuntime, &msRulesBase, &msTmp, &msTrace, &msDb, &msDbMaster,
                          &msMasterRulesBase, &msMasterRulesActive, &msMasterRulesLatest, &msMasterRulesDist,
                          &msMasterRulesNew, &msMasterProfiles, &msUiSaves, &msLogKeeperSaves, &msGuiHome, &msMdStore,
                          &msMdStoreService, &msMdStoreSnap, &msMdStoreCloudEvents, &msRepository, &msRepositoryStores,
                          &msRepositoryStreams, &msRepositoryStreamData})
        path->clear();
}

bool FixedPath::prepareDirectories(QString& problem)
{
    problem.clear();
    if (msHome.isEmpty())
        return true;
    struct Directory {
        char const* mpcRole;
        QString const* mpoPath;
    };
    for (Directory const& directory : {Directory{"run-time", &msRuntime}, Directory{"trace", &msTrace},
                                       Directory{"configuration", &msConfig}}) {
        QString reason;
        // A relative trace location counts from the working directory, as
        // every other use of it does.
        QString const path = QFileInfo(*directory.mpoPath).absoluteFilePath();
        switch (Platform::checkPrivateDirectory(path, true, reason)) {
        case Platform::eDirectoryTrusted:
            break;
        case Platform::eDirectoryMissing:
            QTRACE(eTraceFixedPath, TraceAlways, << "No" << directory.mpcRole << "directory:" << reason);
            break;
        case Platform::eDirectoryRefused:
            problem = QStringLiteral("Refusing the %1 directory %2: %3")
                          .arg(QLatin1String(directory.mpcRole), path, reason);
            QTRACE(eTraceFixedPath, TraceAlways, << problem);
            return false;
        }
    }
    return true;
}

QString FixedPath::rules(unsigned id)
{
    if (msRulesBase.isEmpty())
        return QString();
    return msRulesBase + QLatin1Char('/') + QString::number(id);
}

QString FixedPath::masterRulesActive(QString const& name)
{
    return msMasterRulesActive + QLatin1Char('/') + name;
}

QString FixedPath::masterRulesLatest(QString const& name)
{
    return msMasterRulesLatest + QLatin1Char('/') + name;
}

QString FixedPath::masterRulesDist(QString const& name)
{
    return msMasterRulesDist + QLatin1Char('/') + name;
}

QString FixedPath::masterProfile(QString const& name)
{
    return msMasterProfiles + QLatin1Char('/') + name + QStringLiteral(".cfg");
}

} // namespace Quarn
