#ifndef QUARN_FIXEDPATH_H
#define QUARN_FIXEDPATH_H

#include <QString>

namespace Quarn {

// The directory layout of the installation: the home directory and the
// directories derived from it, plus the separately placed repository and
// catalogue-store directories. The locations come from the registry key
// "SOFTWARE\Quarn Software"; an environment variable is read only where its
// registry value is empty or absent.
//
// All members are static. initialize() fills them once per process, before
// threads use them (the process context runs it under its run-once guard);
// afterwards they never change and any thread may read them. Until a successful
// initialize() every path is empty. The eight repository and catalogue-store
// paths are set together or not at all.
class FixedPath {
public:
    FixedPath& operator=(FixedPath const&) { return *this; }

    // Finds the home directory and fills the paths; false when no home
    // directory exists. After a success further calls return true at once.
    static bool initialize();
    // Returns to the not-initialised state. For tests only: a process fixes its
    // paths once.
    static void reset();

    // Makes the run-time, trace and configuration directories where they are
    // missing (mode 0750) and checks that no user but root and this process's
    // own can change them or the way to them. False, with a sentence naming
    // the directory and the reason in problem, when one is refused; one that
    // cannot be made is no refusal (what would go there then fails on its
    // own). True at once while no home is known.
    static bool prepareDirectories(QString& problem);

    static QString const& home() { return msHome; }
    static QString const& config() { return msConfig; }
    static QString const& runtime() { return msRuntime; }
    static QString const& rulesBase() { return msRulesBase; }
    static QString const& tmp() { return msTmp; }
    static QString const& trace() { return msTrace; }
    static QString const& db() { return msDb; }
    static QString const& dbMaster() { return msDbMaster; }
    static QString const& masterRulesBase() { return msMasterRulesBase; }
    static QString const& masterRulesActive() { return msMasterRulesActive; }
    static QString const& masterRulesLatest() { return msMasterRulesLatest; }
    static QString const& masterRulesDist() { return msMasterRulesDist; }
    static QString const& masterRulesNew() { return msMasterRulesNew; }
    static QString const& masterProfiles() { return msMasterProfiles; }
    static QString const& uiSaves() { return msUiSaves; }
    static QString const& logKeeperSaves() { return msLogKeeperSaves; }
    static QString const& guiHome() { return msGuiHome; }
    static QString const& catalogStoreSaves() { return msMdStore; }
    static QString const& catalogStoreService() { return msMdStoreService; }
    static QString const& catalogStoreSnap() { return msMdStoreSnap; }
    static QString const& catalogStoreCloudEvents() { return msMdStoreCloudEvents; }
    static QString const& repository() { return msRepository; }
    static QString const& repositoryStores() { return msRepositoryStores; }
    static QString const& repositoryStreams() { return msRepositoryStreams; }
    static QString const& repositoryStreamData() { return msRepositoryStreamData; }

    // The directory of one rules set: rules base + "/" + id; empty while the
    // rules base is empty.
    static QString rules(unsigned id);
    // The directory's path + "/" + name, without a test for an empty directory.
    static QString masterRulesActive(QString const& name);
    static QString masterRulesLatest(QString const& name);
    static QString masterRulesDist(QString const& name);
    // Master profiles + "/" + name + ".cfg".
    static QString masterProfile(QString const& name);

private:
    static bool mbInitialized;
    static QString msHome;
    static QString msConfig;
    static QString msRuntime;
    static QString msRulesBase;
    static QString msTmp;
    static QString msTrace;
    static QString msDb;
    static QString msDbMaster;
    static QString msMasterRulesBase;
    static QString msMasterRulesActive;
    static QString msMasterRulesLatest;
    static QString msMasterRulesDist;
    static QString msMasterRulesNew;
    static QString msMasterProfiles;
    static QString msUiSaves;
    static QString msLogKeeperSaves;
    static QString msGuiHome;
    static QString msMdStore;
    static QString msMdStoreService;
    static QString msMdStoreSnap;
    static QString msMdStoreCloudEvents;
    static QString msRepository;
    static QString msRepositoryStores;
    static QString msRepositoryStreams;
    static QString msRepositoryStreamData;
};

} // namespace Quarn

#endif
