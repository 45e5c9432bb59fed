#ifndef QUARN_SHADOWCOPY_H
#define QUARN_SHADOWCOPY_H

#include "baselibrary/handle.h"
#include "baselibrary/xmllist.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>

#include <cstdio>

namespace Quarn {

class MsgCondition;
class ShadowCopyReply;

// A snapshot set of some volumes, or the list of the machine's shadow-copy
// writers, for a suite process that must not talk to the snapshot backends
// itself. Each operation runs a helper program (<home>/bin/volsnapshot or
// <home>/bin/shadowwriters) as a child linked to this object by its standard
// input and output: the request goes to its input, the helper's reply
// documents (UTF-16LE typed lists ending "</quarnxmllist>\n") come back on its
// output.
//
// A snapshot set: addToSnapshotSet() for each volume, named by its root (the
// letter, a colon and a backslash); createSnapshotSet(); snapshotName() gives
// each volume's read-only snapshot folder; backupComplete() releases the set.
// The helper holds the snapshots until the release, and releases them too when
// this object goes or this process ends (the end of its input counts as the
// release); a helper killed while holding them leaves them to the sweep at hub
// start (sweepAbandonedSnapshots()).
//
// While it waits the object handles the calling thread's messages (through the
// condition given, when there is one) at least once a second, so a service
// keeps answering its hub. The first reply is awaited for at most the first
// reply limit; then the helper is ended and the call fails.
//
// Invariants: the input and output streams, the wait set and the helper's
// handle are open together while a helper runs, and closed together by the
// clean-up. One object serves one snapshot set or one writer query, on one
// thread; it is never copied.
class ShadowCopy {
public:
    static QString const LINK_PREFIX;               // "QuarnVolSnapshotPipe-"
    static QString const VOLSNAPSHOT;               // "volsnapshot"
    static QString const SHADOWWRITERS;             // "shadowwriters"
    static constexpr int MAXIMUM_VOLUMES = 26;
    static constexpr int FIRST_REPLY_LIMIT = 300000;   // milliseconds
    static constexpr int READ_SIZE = 32768;

    ShadowCopy();
    ~ShadowCopy();

    void addToSnapshotSet(QString const& volume);
    // Takes the set; true when the helper's reply decoded without error (an
    // Error item, or a Drive item with no device or for a volume not in the
    // set, is an error). On false nothing is held.
    bool createSnapshotSet(MsgCondition* condition, bool persistent);
    // Releases the set and reads the helper's last reply.
    void backupComplete(MsgCondition* condition);
    // Lists the writers (writer empty: all of them); true when the reply had
    // no error. reply() then holds one list item per writer.
    bool queryWriters(MsgCondition* condition, QString const& writer);

    QString snapshotName(QString const& volume) const;
    XmlList const& notToSnapshot() const { return moNotToSnapshot; }
    XmlList const& reply() const { return moReply; }
    QString const& results() const { return msResults; }

    // Bounds the wait for the first reply (milliseconds, at least 1).
    void setFirstReplyLimit(int milliseconds);

    // The link name a helper receives as its first argument:
    // "QuarnVolSnapshotPipe-<process id>-<context id>".
    static QString linkName();
    // "<home>/bin/<name>".
    static QString helperProgram(QString const& name);

    // Releases snapshots whose helper ended without releasing them (a helper
    // killed while holding a set); run at hub start. Returns how many.
    static unsigned sweepAbandonedSnapshots();

private:
    ShadowCopy(ShadowCopy const&) = delete;
    ShadowCopy& operator=(ShadowCopy const&) = delete;

    enum WaitE { eWaitData, eWaitFailed, eWaitTimedOut };

    bool startHelper(QString const& name, QStringList const& options);
    bool write(char const*& data, qsizetype& size);
    WaitE waitIO(qint64 deadline);
    bool handleMessages();
    bool decodeReply(bool collecting, int limit);
    void endHelper();
    void cleanup();

    FILE* mpoInput;
    QMap<QString, QString> mtSnapshotSet;
    XmlList moNotToSnapshot;
    QByteArray mqReadBuffer;
    QString msResults;
    FILE* mpoOutput;
    int miWaitSet;
    boost::shared_ptr<Handle> mpoProcess;
    XmlList moReply;
    MsgCondition* mpoCondition;
    int miFirstReplyLimit;
    bool mbTimedOut;
};

} // namespace Quarn

#endif
