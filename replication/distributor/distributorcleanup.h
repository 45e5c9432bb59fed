#ifndef REPLICATION_DISTRIBUTOR_DISTRIBUTORCLEANUP_H
#define REPLICATION_DISTRIBUTOR_DISTRIBUTORCLEANUP_H

#include "baselibrary/msg.h"
#include "baselibrary/threadcomms.h"

#include <QString>
#include <QStringList>

#include <functional>

// The distributor's recycle-bin clean-up thread. The mirror moves what is
// renamed out of a mirrored area into a "Keldram-RecycleBin" folder at the
// root of its volume; every 10 minutes this thread empties that folder on
// every drive (the mount points of the volume table), keeping the folder
// itself. Drives that are mounted read-only are skipped. Removal never
// follows a link and never leaves the drive's mount; what cannot be removed
// now is tried again by the next pass.
//
// A plain object copied onto its thread; it shares nothing with other
// threads. The drive list is read afresh for every pass.
class Cleanup {
public:
    static inline QString const TIMER = QStringLiteral("Timer");
    static inline QString const SHUTDOWN = QStringLiteral("ControllerShutdown");
    static inline QString const FOLDER = QStringLiteral("/Keldram-RecycleBin");
    static constexpr unsigned PERIOD = 600000;

    using DrivesF = std::function<QStringList()>;

    explicit Cleanup(QString const& name);

    // Replaces where the drives come from (tests).
    void setDrives(DrivesF drives) { mtDrives = std::move(drives); }
    // The mount points of the machine's volume table, or of the table at
    // tablePath; none when the table cannot be read.
    static QStringList volumeDrives();
    static QStringList volumeDrives(QString const& tablePath);

    // The thread body.
    void operator()();

    // One pass over every drive.
    void cleanDrives();
    // Removes what lies inside directory, keeping directory.
    static void removeContents(QString const& directory);

    Quarn::MsgResult handleTimer(Quarn::Msg const& msg);
    Quarn::MsgResult handleShutdown(Quarn::Msg const& msg);

private:
    Quarn::ThreadComms moComms;
    DrivesF mtDrives;
};

#endif
