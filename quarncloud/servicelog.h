#ifndef QUARNCLOUD_SERVICELOG_H
#define QUARNCLOUD_SERVICELOG_H

#include <QElapsedTimer>
#include <QHash>
#include <QMap>
#include <QString>

// The service's log: one line per event, each led by its UTC time. Written
// to a file (mode 0600, never through a symbolic link) that turns over every
// linesPerFile lines and keeps filesToKeep files: the current one under its
// own name, the one before it as "<name>.1", and so on; or to standard error
// without a file. Refusals are not written one by one: each peer's are
// counted by reason and written at most once per refusal interval, the
// first of an interval at once, the rest with their counts when the interval
// has passed. At most PEER_LIMIT peers are tallied apart; refusals of others
// are counted together. One thread uses the log.
class ServiceLog {
public:
    static constexpr int PEER_LIMIT = 4096;

    ServiceLog() = default;
    ~ServiceLog();
    ServiceLog(ServiceLog const&) = delete;
    ServiceLog& operator=(ServiceLog const&) = delete;

    // Opens (appends to) the file; linesPerFile 0 never turns it over.
    bool open(QString const& path, qint64 linesPerFile, int filesToKeep, QString& error);
    void line(QString const& text);

    void setRefusalInterval(qint64 ms) { mlIntervalMs = ms; }
    qint64 refusalInterval() const { return mlIntervalMs; }
    void refusal(QString const& peer, QString const& reason);
    // Writes the counts of the peers whose interval has passed (of every
    // peer when all) and forgets peers quiet for two intervals.
    void flushRefusals(bool all = false);

private:
    struct Tally {
        qint64 count = 0;
        QMap<QString, qint64> reasons;
        QElapsedTimer written;
    };

    void write(QByteArray const& bytes);
    void writeTally(QString const& peer, Tally& tally);
    // Renames the current file to "<name>.1" (and each older one a step
    // further, the oldest kept removed) and starts a new one.
    void turnOver();
    bool openFile(QString& error);

    QString msPath;
    int miFile = -1;
    qint64 mlLinesPerFile = 0;
    int miFilesToKeep = 1;
    qint64 mlLines = 0;
    qint64 mlIntervalMs = 60000;
    QHash<QString, Tally> mtTallies;
};

#endif
