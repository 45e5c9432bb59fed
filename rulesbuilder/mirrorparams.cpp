#include "rulesbuilder/mirrorparams.h"

#include "rulesbuilder/compiler.h"

#include "baselibrary/trace.h"

using Quarn::eTraceApplication;

namespace {

QString const VALUE = QStringLiteral("value");
QString const CHECKED = QStringLiteral("Checked");
constexpr quint32 ALL_PERMISSIONS = 0777;

// The permission check boxes of the destination form and their bits, in the
// order the symmetric settings are matched.
struct PermissionBox {
    char const* mpcWidget;
    quint32 muiBit;
};
PermissionBox const PERMISSION_BOXES[] = {
    {"OwnerReadCheckBox", 0400}, {"OwnerWriteCheckBox", 0200}, {"OwnerExecuteCheckBox", 0100},
    {"GroupReadCheckBox", 040},  {"GroupWriteCheckBox", 020},  {"GroupExecuteCheckBox", 010},
    {"OthersReadCheckBox", 04},  {"OthersWriteCheckBox", 02},  {"OthersExecuteCheckBox", 01}};

bool isChecked(QDomElement const& element)
{
    return element.attribute(VALUE) == CHECKED;
}

} // namespace

MirrorParams::MirrorParams()
    : mbAppendSourceMachine(false), mbKeepDestFiles(false), mbSyncToLatest(false), mbOptimizeNetXfer(false),
      mbFastResync(true), mbSecurityOverride(false), muiSecurityUMask(ALL_PERMISSIONS), mbDefined(false),
      mpoCompiler(nullptr)
{
}

void MirrorParams::error(QString const& text) const
{
    if (mpoCompiler != nullptr)
        mpoCompiler->error(text);
}

MirrorParams::MirrorParams(QDomElement const& element, int storeType, Compiler* compiler) : MirrorParams()
{
    mpoCompiler = compiler;
    QString const name = element.isNull() ? QString() : element.attribute(QStringLiteral("name"));
    if (element.isNull() || element.tagName() != QStringLiteral("Destination")) {
        error(QStringLiteral("Error 10104: No settings found for repository destination '") + name + QLatin1Char('\''));
        return;
    }
    muiSecurityUMask = 0;
    bool failed = false;
    bool anyChild = false;
    for (QDomElement child = element.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        anyChild = true;
        QString const tag = child.tagName();
        QString const value = child.attribute(VALUE);
        if (tag == QStringLiteral("SourcePathLineEdit")) {
            if (value.isEmpty())
                continue;
            moSource = Path(value);
            if (!moSource.isValid()) {
                error(QStringLiteral("Error 10105: Replication store '") + name +
                      QStringLiteral("' contains invalid source path: ") + sourcePath());
                failed = true;
            }
        } else if (tag == QStringLiteral("destinationPathLineEdit")) {
            if (value.isEmpty()) {
                error(QStringLiteral("Error 10088: Replication store '") + name +
                      QStringLiteral("' contains no destination path"));
                failed = true;
                continue;
            }
            moTarget = Path(value);
            if (!moTarget.isValid()) {
                error(QStringLiteral("Error 10106: Replication store '") + name +
                      QStringLiteral("' contains invalid destination path: ") + targetPath());
                failed = true;
            }
        } else if (tag == QStringLiteral("appendSourceMachineCheckBox")) {
            mbAppendSourceMachine = isChecked(child);
        } else if (tag == QStringLiteral("KeepDestFilesCheckBox")) {
            mbKeepDestFiles = isChecked(child);
        } else if (tag == QStringLiteral("optimizeNetworkTransferCheckBox")) {
            mbOptimizeNetXfer = isChecked(child);
        } else if (tag == QStringLiteral("fastResyncCheckBox")) {
            mbFastResync = isChecked(child);
        } else if (tag == QStringLiteral("OverrideSecurityRadioButton")) {
            mbSecurityOverride = isChecked(child);
        } else if (tag == QStringLiteral("SecurityOwnerLineEdit")) {
            msSecurityUser = value;
        } else if (tag == QStringLiteral("SecurityGroupLineEdit")) {
            msSecurityGroup = value;
        } else {
            for (PermissionBox const& box : PERMISSION_BOXES) {
                if (tag == QLatin1String(box.mpcWidget) && isChecked(child))
                    muiSecurityUMask |= box.muiBit;
            }
        }
    }
    if (failed)
        return;
    if (!anyChild) {
        // Nothing here would give the mirror a usable stream.
        error(QStringLiteral("Error 10104: No settings found for repository destination '") + name + QLatin1Char('\''));
        return;
    }
    if (mbSecurityOverride && msSecurityUser.isEmpty())
        error(QStringLiteral("Error 10141: Replication store '") + name +
              QStringLiteral("' contains security override with no user name"));
    if (mbSecurityOverride && msSecurityGroup.isEmpty())
        error(QStringLiteral("Error 10142: Replication store '") + name +
              QStringLiteral("' contains security override with no group name"));
    if (storeType == STORE_SYMMETRIC) {
        mbAppendSourceMachine = false;
        mbKeepDestFiles = true;
        mbSyncToLatest = true;
        mbOptimizeNetXfer = true;
        mbFastResync = true;
        mbDefined = true;
        return;
    }
    if (moTarget.path().isEmpty()) {
        error(QStringLiteral("Error 10089: Replication store '") + name +
              QStringLiteral(" does not contain a valid destination path"));
        return;
    }
    mbDefined = true;
}

MirrorParams::MirrorParams(QDomElement const& element, Quarn::MachineName const& node, QString const& storeName,
                           QString const& path, Compiler* compiler)
    : mbAppendSourceMachine(false), mbKeepDestFiles(true), mbSyncToLatest(true), mbOptimizeNetXfer(true),
      mbFastResync(true), mbSecurityOverride(false), muiSecurityUMask(ALL_PERMISSIONS), mbDefined(false),
      moSource(path), moTarget(path), mpoCompiler(compiler)
{
    QString const nodeName = node.nodeName();
    QTRACE(eTraceApplication, TraceTesting, << "Symmetric mirror settings for" << storeName << "on" << nodeName);
    if (element.isNull()) {
        error(QStringLiteral("Error 10130: No settings found for symetric mirror node") + nodeName);
        return;
    }
    if (!moSource.isValid()) {
        error(QStringLiteral("Error 10133: Symetric mirror on ") + nodeName +
              QStringLiteral(" is on an invalid path: ") + sourcePath());
        return;
    }
    muiSecurityUMask = 0;
    bool anyChild = false;
    for (QDomElement child = element.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        anyChild = true;
        QString const tag = child.tagName();
        if (!tag.startsWith(QStringLiteral("Policy")))
            continue;
        if (tag.contains(QStringLiteral("OverrideSecurityRadioButton"))) {
            mbSecurityOverride = isChecked(child);
        } else if (tag.contains(QStringLiteral("SecurityOwnerLineEdit"))) {
            msSecurityUser = child.attribute(VALUE);
        } else if (tag.contains(QStringLiteral("SecurityGroupLineEdit"))) {
            msSecurityGroup = child.attribute(VALUE);
        } else {
            for (PermissionBox const& box : PERMISSION_BOXES) {
                if (tag.contains(QLatin1String(box.mpcWidget))) {
                    if (isChecked(child))
                        muiSecurityUMask |= box.muiBit;
                    break;
                }
            }
        }
    }
    if (!anyChild)
        return;
    if (mbSecurityOverride && msSecurityUser.isEmpty())
        error(QStringLiteral("Error 10143: Symetric mirror, node ") + nodeName +
              QStringLiteral(" contains security override with no user name"));
    if (mbSecurityOverride && msSecurityGroup.isEmpty())
        error(QStringLiteral("Error 10144: Symetric mirror, node ") + nodeName +
              QStringLiteral(" contains security override with no group name"));
    mbDefined = true;
}
