#include "rulesbuilder/foreignnode.h"

#include "rulesbuilder/nodeprofile.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"

#include <QDir>

using Quarn::eTraceApplication;

namespace {

QString const ADDRESS = QStringLiteral("address");
QString const AUTH = QStringLiteral("auth");

bool sameNode(QString const& one, QString const& other)
{
    return one.compare(other, Qt::CaseInsensitive) == 0;
}

} // namespace

ForeignNode::ForeignNode(QString const& path, Compiler* compiler) : UiWorkFile(path, compiler), mbValid(false)
{
    readDefinition();
}

ForeignNode::ForeignNode(QString const& name) : UiWorkFile(QString(), nullptr), msName(name), mbValid(false) {}

ForeignNode::~ForeignNode() = default;

void ForeignNode::readDefinition()
{
    if (!read())
        return;
    QDomElement const definition = firstRootChild();
    if (definition.isNull()) {
        QTRACE(eTraceApplication, TraceTesting, << "Empty foreign node file" << path());
        return;
    }
    QString const type = definition.tagName();
    QString const name = nameOf(definition);
    if (type.isEmpty()) {
        QTRACE(eTraceApplication, TraceTesting, << "Foreign node file has no node type");
        return;
    }
    if (name.isEmpty()) {
        QTRACE(eTraceApplication, TraceTesting, << "Foreign node file has no node name");
        return;
    }
    // The name becomes the name of the node's filter file in its proxy's
    // rules: it must name a file of that folder and nothing elsewhere.
    if (!isPlainName(name)) {
        QTRACE(eTraceApplication, TraceAlways, << "Foreign node name is not a plain name, not used:" << path());
        return;
    }
    msType = type;
    msName = name;
    QTRACE(eTraceApplication, TraceTesting, << "Read foreign node file" << name << "type" << type);

    QString proxyName;
    for (QDomElement child = definition.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        QString const tag = child.tagName();
        QString const value = child.attribute(QStringLiteral("value"));
        QString const widget = child.attribute(QStringLiteral("type"));
        // The console names a control after its setting followed by its
        // class without the leading letter.
        qsizetype const cut = widget.size() > 1 ? tag.indexOf(widget.mid(1)) : -1;
        QString const key = cut < 0 ? tag : tag.left(cut);
        // Values may be credentials or addresses: their length is enough.
        QTRACE(eTraceApplication, TraceTesting,
               << "ForeignDest setting" << key << "length" << static_cast<int>(value.size()));
        if (key == QStringLiteral("proxyName"))
            proxyName = value;
        if (widget == QStringLiteral("QLineEdit") || widget == QStringLiteral("QComboBox") ||
            widget == QStringLiteral("QDateTimeEdit")) {
            if (key.startsWith(QStringLiteral("qt_spinbox_lineedit")) ||
                key.compare(QStringLiteral("authConfirmPassword"), Qt::CaseInsensitive) == 0)
                continue;
            addSetting(key, value);
        } else if (widget == QStringLiteral("QSpinBox")) {
            addSetting(key, value);
        } else if (widget == QStringLiteral("QCheckBox") || widget == QStringLiteral("QRadioButton")) {
            addSetting(key, value.compare(QStringLiteral("Checked"), Qt::CaseInsensitive) == 0 ? QStringLiteral("true")
                                                                                              : QStringLiteral("false"));
        } else {
            QTRACE(eTraceApplication, TraceTesting, << "Unsupported setting type found for foreigner" << path());
        }
    }
    if (!proxyName.isEmpty())
        moProxy = resolveProxy(proxyName);
    mbValid = true;
}

void ForeignNode::addSetting(QString const& key, QString const& value)
{
    if (key.startsWith(ADDRESS))
        moAddressSettings.set(key.mid(ADDRESS.size()), value, Quarn::XmlList::eSetModify);
    else if (key.startsWith(AUTH))
        moAuthSettings.set(key.mid(AUTH.size()), value, Quarn::XmlList::eSetModify);
    else
        moSettings.set(key, value, Quarn::XmlList::eSetModify);
}

Quarn::MachineName ForeignNode::resolveProxy(QString const& proxyName)
{
    QString const wanted = Quarn::MachineName(proxyName).nodeName();
    if (wanted.isEmpty())
        return Quarn::MachineName();
    Quarn::MachineName const here = NodeProfile::thisMachine();
    if (!here.fullName().isEmpty() && sameNode(here.nodeName(), wanted))
        return here;
    QString const folder = Quarn::FixedPath::masterProfiles();
    if (folder.isEmpty())
        return Quarn::MachineName();
    QStringList const files =
        QDir(folder).entryList({QStringLiteral("*.cfg")}, QDir::Files | QDir::Readable, QDir::Name);
    for (QString const& file : files) {
        Quarn::Config profile;
        if (!NodeProfile::loadExisting(profile, folder + QLatin1Char('/') + file))
            continue;
        Quarn::XmlList machine;
        Quarn::XmlList quarn;
        QString name;
        bool authorized = false;
        if (!profile.get(machine, QStringLiteral("Machine")) || !machine.get(name, QStringLiteral("Name")))
            continue;
        if (!sameNode(Quarn::MachineName(name).nodeName(), wanted))
            continue;
        if (profile.get(quarn, QStringLiteral("Quarn")) && quarn.get(authorized, QStringLiteral("Authorized")) &&
            authorized) {
            QTRACE(eTraceApplication, TraceTesting, << "Proxy" << proxyName << "is" << name);
            return Quarn::MachineName(name);
        }
    }
    QTRACE(eTraceApplication, TraceTesting, << "No authorized node for proxy" << proxyName);
    return Quarn::MachineName();
}
