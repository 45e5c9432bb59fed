#ifndef RULESBUILDER_PROCESSINGPARAMS_H
#define RULESBUILDER_PROCESSINGPARAMS_H

#include "rulesbuilder/foreigndestparams.h"
#include "rulesbuilder/mirrorparams.h"
#include "rulesbuilder/uiworkfile.h"

#include "baselibrary/machinename.h"

#include <QDomElement>
#include <QString>
#include <QStringList>

// The settings of a repository store: the store to write into, the transfer
// and de-duplication flags and the files kept out of de-duplication.
// A value; defined() is true only when a valid store name was read.
class ReposParams {
public:
    ReposParams();
    // Reads a definition's "Store" element (may be null).
    ReposParams(QDomElement const& element, Compiler* compiler);

    bool defined() const { return mbDefined; }
    QString const& storeName() const { return msStoreName; }
    bool optimizeNetXfer() const { return mbOptimizeNetXfer; }
    bool fastResync() const { return mbFastResync; }
    bool indexSnapshot() const { return mbIndexSnapshot; }
    bool dedupSnapshot() const { return mbDedupSnapshot; }
    bool dedupVersion() const { return mbDedupVersion; }
    QStringList const& excludeFromDedup() const { return mtExcludeFromDedup; }

private:
    bool mbDefined;
    QString msStoreName;
    bool mbOptimizeNetXfer;
    bool mbFastResync;
    bool mbIndexSnapshot;
    bool mbDedupSnapshot;
    bool mbDedupVersion;
    QStringList mtExcludeFromDedup;
    Compiler* mpoCompiler;
};

// The reader of one data-store definition file: by the store's type, its
// mirror, repository or foreign-destination settings. All three records are
// always there; only the one of the store's type is read, the others keep
// their empty defaults. A symmetric mirror keeps its settings in the data
// flow and gets an object made from them, without a file.
class ProcessingParams : public UiWorkFile {
public:
    // Data-store types.
    static constexpr int TYPE_MIRROR = 1;
    static constexpr int TYPE_REPOSITORY = 2;
    static constexpr int TYPE_FOREIGN = 3;
    static constexpr int TYPE_SYMMETRIC = 4;

    ProcessingParams(QString const& storeName, QString const& fileName, int type, Quarn::MachineName const& node,
                     Compiler* compiler);
    ProcessingParams(int type, MirrorParams const& mirror);
    ~ProcessingParams() override;

    int type() const { return miType; }
    MirrorParams& mirrorParams() { return moMirror; }
    MirrorParams const& mirrorParams() const { return moMirror; }
    ReposParams& reposParams() { return moRepository; }
    ReposParams const& reposParams() const { return moRepository; }
    ForeignDestParams& foreignDestParams() { return moForeign; }
    ForeignDestParams const& foreignDestParams() const { return moForeign; }

private:
    int miType;
    MirrorParams moMirror;
    ReposParams moRepository;
    ForeignDestParams moForeign;
};

#endif
