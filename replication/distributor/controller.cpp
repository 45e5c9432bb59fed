#include "replication/distributor/controller.h"

Controller::Controller()
    : moStateFile(QString(), DistributorStateFile::eFilesystem),
      moExchangeStateFile(QString(), DistributorStateFile::eExchange), mpSyncCollector(nullptr),
      mpAsyncCollector(nullptr), mbSyncStarted(false), mbAsyncStarted(false), mbLoggingEnabled(false),
      muiStateFileWriteFrequency(DEFAULT_STATE_FILE_WRITE_FREQUENCY), mulNextStateWrite(0),
      mulMaxFilterLogSize(DEFAULT_MAX_FILTER_LOG_SIZE), mbLogFileSwitchPending(false),
      muiMaxDelayForSyncChannel(DEFAULT_MAX_DELAY_FOR_SYNC_CHANNEL), mbSwitchingRules(false), mbMoreLogs(false),
      mulExpectedLogSequence(0), muiInputHighWatermark(DEFAULT_INPUT_HIGH_WATERMARK),
      muiInputLowWatermark(DEFAULT_INPUT_LOW_WATERMARK), mulMaxMemoryCache(DEFAULT_MAX_MEMORY_CACHE),
      mulMaxDiskCache(DEFAULT_MAX_DISK_CACHE), miLastResyncBandwidth(0), mbLastResyncPaused(false), mbStarted(false),
      mbKeepFilterLogs(false), mulSpoofSequence(0), mbPerformingSnapshot(false), meCurrentSnapshotPolicyCommsMode(0),
      muiSnapshotPolicyId(0), muiSnapshotRuleSetId(0), mbSnapshotLogWanted(false), mbWritingSnapshotLog(false),
      mbReplicationStopped(false), mbUncleanPreviousRun(false)
{
}

Controller::~Controller() = default;

void Controller::run() {}

void distributorStart() {}
