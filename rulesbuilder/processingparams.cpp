/*
 * Turns the XML of one data-store definition into a settings record picked by the store's type.
 * ProcessingParams reads the file, finds the root element that type calls for, checks its name
 * against the store name it was given and builds the matching record from that root. ReposParams
 * takes its values from the widget elements below a "Store" root. A failure on the way to the
 * record ends the reading early and leaves the records at their defaults.
 */
#include "rulesbuilder/processingparams.h"

#include "rulesbuilder/compiler.h"

#include "baselibrary/trace.h"

#include <QRegularExpression>

using Quarn::eTraceApplication;

namespace {

QString const VALUE = QStringLiteral("value");
QString const CHECKED = QStringLiteral("Checked");

} // namespace

// ------------------------------------------------------------ ReposParams

ReposParams::ReposParams()
    : mbDefined(false), mbOptimizeNetXfer(false), mbFastResync(false), mbIndexSnapshot(false), mbDedupSnapshot(false),
      mbDedupVersion(false), mpoCompiler(nullptr)
{
}

// A flag whose widget is missing from the XML keeps the value set here, so all but
// network-transfer optimisation default to on. The default constructor turns every flag off
// instead.
ReposParams::ReposParams(QDomElement const& element, Compiler* compiler)
    : mbDefined(false), mbOptimizeNetXfer(false), mbFastResync(true), mbIndexSnapshot(true), mbDedupSnapshot(true),
      mbDedupVersion(true), mpoCompiler(compiler)
{
    QString const name = element.isNull() ? QString() : element.attribute(QStringLiteral("name"));
    if (element.isNull() || element.tagName() != QStringLiteral("Store")) {
        if (element.isNull())
            QTRACE(eTraceApplication, TraceTesting, << "ReposParams class created with no XML");
        else
            QTRACE(eTraceApplication, TraceTesting,
                   << "ReposParams class created with bad XML tag" << element.tagName());
        if (mpoCompiler != nullptr)
            mpoCompiler->error(QStringLiteral("Error 10107: No settings found for repository destination '") + name +
                               QLatin1Char('\''));
        return;
    }
    bool nameValid = false;
    QDomElement const destination = element.firstChildElement(QStringLiteral("destinationPathLineEdit"));
    QString const storeName = destination.attribute(VALUE);
    if (storeName.isEmpty()) {
        if (mpoCompiler != nullptr)
            mpoCompiler->error(QStringLiteral("Error 10108: Repository destination '") + name +
                               QStringLiteral("' contains no repository store name"));
    } else {
        // Stored before the check, so a rejected name such as "vault/a" or "c:vault" stays
        // readable through storeName() while defined() is false.
        msStoreName = storeName;
        static QRegularExpression const SEPARATORS(QStringLiteral("[/:\\\\]"));
        if (msStoreName.contains(SEPARATORS)) {
            if (mpoCompiler != nullptr)
                mpoCompiler->error(QStringLiteral("Error 10109: Repository destination '") + name +
                                   QStringLiteral("' contains an invalid repository store name: ") + msStoreName);
        } else {
            nameValid = true;
        }
    }
    // Empty pieces are dropped: "*.tmp;;*.iso" gives two patterns, not three.
    QDomElement const exclude = element.firstChildElement(QStringLiteral("excludeFromDedupLineEdit"));
    if (!exclude.attribute(VALUE).isEmpty())
        mtExcludeFromDedup = exclude.attribute(VALUE).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    struct Box {
        char const* mpcWidget;
        bool* mpbFlag;
    };
    Box const boxes[] = {{"optimizeNetworkTransferCheckBox", &mbOptimizeNetXfer},
                         {"fastResyncCheckBox", &mbFastResync},
                         {"indexSnapshotCheckBox", &mbIndexSnapshot},
                         {"dedupSnapshotCheckBox", &mbDedupSnapshot},
                         {"dedupVersionCheckBox", &mbDedupVersion}};
    for (Box const& box : boxes) {
        QDomElement const widget = element.firstChildElement(QLatin1String(box.mpcWidget));
        // A widget that is present but holds anything other than "Checked" turns its flag off;
        // only a missing one leaves the default.
        if (!widget.isNull())
            *box.mpbFlag = widget.attribute(VALUE) == CHECKED;
    }
    // The list and flags above are read even when the name is bad, so mbDefined alone tells
    // whether the record may be used.
    if (nameValid) {
        QTRACE(eTraceApplication, TraceTesting,
               << "Repos Params for destination" << name << "Repos Dst:" << msStoreName);
        mbDefined = true;
    } else {
        QTRACE(eTraceApplication, TraceTesting, << "Repos  destination" << name << "has no values defined");
    }
}

// ------------------------------------------------------- ProcessingParams

ProcessingParams::ProcessingParams(QString const& storeName, QString const& fileName, int type,
                                   Quarn::MachineName const& node, Compiler* compiler)
    : UiWorkFile(fileName, compiler), miType(type)
{
    if (!read())
        return;
    QDomElement root;
    // A foreign or unknown type has no tag to ask for here, so it takes the first child whatever
    // its tag.
    if (type == TYPE_MIRROR || type == TYPE_SYMMETRIC)
        root = rootElement(QStringLiteral("Destination"));
    else if (type == TYPE_REPOSITORY)
        root = rootElement(QStringLiteral("Store"));
    else
        root = firstRootChild();
    QTRACE(eTraceApplication, TraceTesting, << "Read data store type" << type << fileName);
    if (root.isNull()) {
        QTRACE(eTraceApplication, TraceTesting, << "Data store XML has no root element");
        return;
    }
    // A file whose root names another store is ignored with a trace only; type() still reports the
    // requested type.
    if (nameOf(root) != storeName) {
        QTRACE(eTraceApplication, TraceTesting,
               << "data store name does not match root element name" << storeName << nameOf(root));
        return;
    }
    switch (type) {
    case TYPE_MIRROR:
    case TYPE_SYMMETRIC:
        moMirror = MirrorParams(root, type, compiler);
        break;
    case TYPE_REPOSITORY:
        moRepository = ReposParams(root, compiler);
        break;
    case TYPE_FOREIGN:
        moForeign = ForeignDestParams(root, compiler);
        break;
    default:
        error(QStringLiteral("Error 10087: Node '") + node.nodeName() + QStringLiteral("' has data store '") +
              baseName() + QStringLiteral("' selected for unsupported/unknown processing type"));
        break;
    }
}

// Nothing is read here, so the base gets an empty file name and no compiler.
ProcessingParams::ProcessingParams(int type, MirrorParams const& mirror)
    : UiWorkFile(QString(), nullptr), miType(type), moMirror(mirror)
{
}

ProcessingParams::~ProcessingParams() = default;
