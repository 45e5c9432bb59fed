#ifndef REPLICATION_DISTRIBUTOR_DISTRIBUTORSTATEFILE_H
#define REPLICATION_DISTRIBUTOR_DISTRIBUTORSTATEFILE_H

#include "replication/distributor/filelogstate.h"

#include <QString>

// One of the distributor's state files ("/dis-state" for the driver's
// journals, "/dis-exchange-state" for the Exchange filter's): the journal
// list's resume point, 272 bytes and nothing else. Each write replaces the
// file whole (temporary file, synced, renamed), so a crash leaves the old
// record or the new one. A failed write is logged once until a write
// succeeds again, and stays due: the controller writes again at its next due
// time even when the record did not advance. A file of any other length than
// 0 or 272 bytes is torn: it reads as the all-zero record with the
// invalid-state warning.
//
// Used by the controller's thread alone.
class DistributorStateFile {
public:
    enum KindE { eFilesystem = 0, eExchange = 1 };

    DistributorStateFile(QString const& path, KindE kind);

    // Opens the file, creating it empty when absent; false when neither works.
    bool open();
    // The record to resume from. A record whose current file no longer
    // exists becomes all zero, with the invalid-state warning when the node
    // has installed rules (a directory under rulesBase).
    FileLogState read(QString const& rulesBase, QString const& journalDirectory);
    // Whether the last read found a record it could not resume from (torn
    // or unreadable, or naming a journal file that is gone): what that
    // journal held is lost.
    bool lostState() const { return mbLostState; }
    bool write(FileLogState const& state);
    // The last shut-down write; traced with the record.
    bool writeFinal(FileLogState const& state);
    bool retryPending() const { return mbRetryPending; }
    // System-log entries sent so far (failures and warnings).
    unsigned loggedMessages() const { return muiLoggedMessages; }
    QString const& path() const { return msPath; }

    static QString const INVALID_STATE_MESSAGE;

private:
    void logFailure(QString const& text, QString const& path = QString());

    QString msPath;
    KindE meKind;
    bool mbRetryPending;
    bool mbFailureLogged;
    bool mbLostState;
    unsigned muiLoggedMessages;
};

#endif
