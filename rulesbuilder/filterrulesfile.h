#ifndef RULESBUILDER_FILTERRULESFILE_H
#define RULESBUILDER_FILTERRULESFILE_H

#include "baselibrary/machinename.h"

#include <QByteArray>
#include <QSaveFile>
#include <QString>
#include <QTextStream>

class Compiler;
class Policy;

// The writer of one of a node's text filter rules files: "filterrules.cfg"
// (continuous capture, logging, blocking, local snapshots), "batchrules.cfg"
// (policies sent in batch), "exchangerules.cfg" (Exchange data) or a proxied
// foreign node's file (its name + ".cfg"). The first policy added writes the
// header line and, except in the Exchange file, the fixed rule 0 that keeps
// the suite's own folders and helper processes out of capture; each policy
// then writes its rule blocks.
//
// The text is collected in memory and checked when the writer is destroyed
// (system type of the node, size limit); a file that holds nothing or fails
// its checks is never written, one that passes takes its name whole, mode
// 0600. A writer whose file did not open is inert. Single-threaded.
class FilterRulesFile {
public:
    static inline QString const FILTER_RULES = QStringLiteral("filterrules.cfg");
    static inline QString const BATCH_RULES = QStringLiteral("batchrules.cfg");
    static inline QString const EXCHANGE_RULES = QStringLiteral("exchangerules.cfg");
    // The largest filter rules file the driver takes.
    static constexpr qint64 MAXIMUM_SIZE = 131072;

    FilterRulesFile(Quarn::MachineName const& node, Compiler* compiler, QString const& fileName);
    ~FilterRulesFile();

    bool addPolicy(Policy const* policy);

    bool isOpen() const { return mbOpen; }
    QString const& fileName() const { return msPath; }
    unsigned osType() const { return muiOsType; }

private:
    FilterRulesFile(FilterRulesFile const&) = delete;
    FilterRulesFile& operator=(FilterRulesFile const&) = delete;

    void writeRuleZero();
    void complete();

    Compiler* mpoCompiler;
    Quarn::MachineName moNode;
    QString msPath;
    QSaveFile moFile;
    QByteArray mqText;
    QTextStream moStream;
    int miKind;
    bool mbOpen;
    unsigned muiOsType;
    unsigned muiOsVersion;
    bool mbHeaderPending;
    bool mbBatch;
    bool mbForeignSource;
};

#endif
