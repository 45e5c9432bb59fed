#ifndef QUARN_CLI_DIAGBUNDLE_DIAGDUMP_H
#define QUARN_CLI_DIAGBUNDLE_DIAGDUMP_H

#include "baselibrary/config.h"
#include "cli/diagbundle/matchrules.h"
#include "cli/diagbundle/secretfiles.h"
#include "cli/diagbundle/zipwriter.h"

#include <QDateTime>
#include <QString>

#include <cstdint>

namespace Quarn::Diag {

// One diagnostic dump: system data collected into a work folder
// "diag_<yyyyMMddhhmm>" of the output folder, that folder, the suite's files
// and chosen system files packed into "diag_<stamp>.zip" beside it (mode
// 0600), the archive optionally cut into parts "<work folder>_zipdir/part_<n>",
// and the work folder removed. What is collected comes from "diagbundle.cfg";
// the suite's secrets are never packed, and the dump's own archive, work
// folder and parts are never packed into themselves. Commands of the
// configuration run without a shell, each with a time limit. Made, run once
// and destroyed, by one thread.
class DiagDump {
public:
    // The limit of a collected command without a "TimeLimit" of its own.
    static int const DEFAULT_TIME_LIMIT_SECONDS = 60;

    DiagDump(QString const& outputDirectory, QString const& configFile, bool mini, std::int32_t splitKilobytes);

    // True when an archive (or all its parts) was made.
    bool run();

    // Whether the configuration file may be trusted: it must be a regular
    // file owned by root or by the caller that nobody but its owner may
    // write. problem says why not.
    static bool checkConfigFile(QString const& path, QString& problem);

    // "yyyyMMddhhmm" of the start time.
    QString stamp() const;
    QString archivePath() const;
    QString workDirectory() const { return msWorkDir; }
    QString partDirectory() const { return msWorkDir + QStringLiteral("_zipdir"); }

    // The command with its first "$(TODAY<offset>)" replaced by the start
    // date moved by offset days, as "yyyyMMdd".
    QString expandToday(QString const& command) const;

private:
    bool collectWmi();
    bool collectRegistry();
    bool addQuarnFiles();
    bool addWindowsFiles();
    void addEntries(XmlList const& list, QString const& base);
    bool splitZip(QString const& archive);
    int addDirToZip(QString const& directory, int prefix, MatchRules rules);
    int addFileToZip(QString const& entryName, QString const& path);
    // True when path must stay out of the archive (said on standard error
    // for a secret).
    bool leftOut(QString const& path) const;

    QString msOutputDir;
    QString msConfigFile;
    bool mbMini;
    Config moConfig;
    ZipWriter moZip;
    QDateTime moStartTime;
    QString msWorkDir;
    std::uint64_t muiSplitBytes;
    SecretFiles moSecrets;
};

// Removes everything below directory, keeping directory itself, without
// following a link or leaving the directory's mount; false when anything
// could not be removed. An empty path does nothing.
bool removeDirectoryTree(QString const& directory);

} // namespace Quarn::Diag

#endif
