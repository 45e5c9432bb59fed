#ifndef RULESBUILDER_MIRRORPARAMS_H
#define RULESBUILDER_MIRRORPARAMS_H

#include "rulesbuilder/path.h"

#include "baselibrary/machinename.h"

#include <QDomElement>
#include <QString>

class Compiler;

// What one mirror target is told: the source and destination of its copy,
// what it does with files it finds at the destination, and, when set, the
// owner, group and permissions everything it writes gets instead of the
// source's. Taken from a mirror store's "Destination" element, or from the
// group of settings that a symmetric mover holds per policy and machine.
//
// A value: copied member by member. Reading never fails; defined() says
// whether the settings may be used, and only defined settings reach the
// mirror's rules. A default-constructed object is a placeholder: empty and
// not defined.
class MirrorParams {
public:
    // Data-store types that mirror.
    static constexpr int STORE_MIRROR = 1;
    static constexpr int STORE_SYMMETRIC = 4;

    MirrorParams();
    // A data-store definition's "Destination" element (may be null).
    MirrorParams(QDomElement const& element, int storeType, Compiler* compiler);
    // A symmetric mover's settings group for one policy on node; path is
    // the policy's include path, both source and target.
    MirrorParams(QDomElement const& element, Quarn::MachineName const& node, QString const& storeName,
                 QString const& path, Compiler* compiler);

    bool appendSourceMachine() const { return mbAppendSourceMachine; }
    bool keepDestFiles() const { return mbKeepDestFiles; }
    bool syncToLatest() const { return mbSyncToLatest; }
    bool optimizeNetXfer() const { return mbOptimizeNetXfer; }
    bool fastResync() const { return mbFastResync; }
    bool securityOverride() const { return mbSecurityOverride; }
    QString const& securityUser() const { return msSecurityUser; }
    QString const& securityGroup() const { return msSecurityGroup; }
    quint32 securityUMask() const { return muiSecurityUMask; }
    bool defined() const { return mbDefined; }
    Path const& source() const { return moSource; }
    Path const& target() const { return moTarget; }
    // The paths ending in their kind's separator.
    QString sourcePath() const { return moSource.withTrailingSeparator(); }
    QString targetPath() const { return moTarget.withTrailingSeparator(); }

private:
    void error(QString const& text) const;

    bool mbAppendSourceMachine;
    bool mbKeepDestFiles;
    bool mbSyncToLatest;
    bool mbOptimizeNetXfer;
    bool mbFastResync;
    bool mbSecurityOverride;
    QString msSecurityUser;
    QString msSecurityGroup;
    quint32 muiSecurityUMask;
    bool mbDefined;
    Path moSource;
    Path moTarget;
    Compiler* mpoCompiler;
};

#endif
