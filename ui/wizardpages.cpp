/*
 * Fills a wizard page's source list from two places: the group files of the saves folder, read at
 * once, and the machines named in a reply that arrives later. requestCaptureNodes sends the
 * question under a cookie, takeNodeReply accepts an answer by cookie and sender, and
 * addMachineSources turns such a body into rows. Both kinds of row keep their template and whole
 * name under the same item roles, and duplicates are found by that name. The name helpers look at
 * the saves folder at the moment of the call and reserve nothing.
 */
#include "ui/wizardpages.h"

#include "ui/definitionfiles.h"
#include "ui/keldramgui.h"
#include "ui/uipaths.h"

#include "baselibrary/trace.h"
#include "baselibrary/xmllistnested.h"

#include <QByteArray>
#include <QComboBox>
#include <QDomDocument>
#include <QFile>
#include <QIcon>
#include <QLabel>
#include <QPalette>
#include <QPixmap>

namespace {

QString const SOURCE_PALETTE = QStringLiteral("/datasource-palette/");

// The 48 by 48 icon of a data-source palette entry; empty when the entry
// or its image is missing.
QIcon sourceIcon(QString const& entry)
{
    QString const folder = imagesPath() + SOURCE_PALETTE;
    QString const file = readTemplateIcon(folder + entry);
    QPixmap const pixmap(folder + file);
    if (file.isEmpty() || pixmap.isNull())
        return QIcon();
    return QIcon(pixmap.scaled(48, 48, Qt::IgnoreAspectRatio, Qt::FastTransformation));
}

// Compares with the whole name kept in the role, not with the shown text. Group rows fill the same
// role, so a machine named exactly like a listed group counts as listed too.
bool isListed(QComboBox const* list, QString const& name)
{
    for (int row = 0; row < list->count(); ++row) {
        if (list->itemData(row, SOURCE_NAME_ROLE).toString() == name)
            return true;
    }
    return false;
}

} // namespace

// Rows are appended without a look at what the list already holds, so a second call on the same
// list would show each group twice.
void addGroupSources(QComboBox* list)
{
    QString const saves = uiSavesPath();
    for (QString const& file : groupFiles(saves)) {
        QString const path = saves + QLatin1Char('/') + file;
        QFile input(path);
        QDomDocument document;
        // One unreadable or malformed file costs only its own row; the rest of the folder is still
        // listed.
        if (!input.open(QIODevice::ReadOnly) || !document.setContent(input.readAll())) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Wizard page: group file skipped" << file);
            continue;
        }
        QDomElement const group = document.documentElement().firstChildElement(QStringLiteral("Group"));
        QString const name = group.attribute(QStringLiteral("name"));
        QString const entry = groupTemplateFile(group.attribute(QStringLiteral("type")));
        list->addItem(sourceIcon(entry), name);
        int const row = list->count() - 1;
        list->setItemData(row, entry, SOURCE_TEMPLATE_ROLE);
        list->setItemData(row, name, SOURCE_NAME_ROLE);
        list->setItemData(row, path, SOURCE_FILE_ROLE);
    }
}

// The cookie is the only link between this request and its answer, so the page must keep it to
// pass it to takeNodeReply later.
void requestCaptureNodes(QString const& cookie)
{
    Quarn::XmlList body = Quarn::emptyXmlList();
    Quarn::XmlList states = Quarn::emptyXmlList();
    states.set(QStringLiteral("Authorized"), true, Quarn::XmlList::eSetModify);
    Quarn::XmlList capabilities = Quarn::emptyXmlList();
    capabilities.set(QStringLiteral("Filter"), true, Quarn::XmlList::eSetModify);
    capabilities.set(QStringLiteral("DisasterRecovery"), false, Quarn::XmlList::eSetModify);
    body.set(QStringLiteral("States"), states, Quarn::XmlList::eSetModify);
    body.set(QStringLiteral("Capabilities"), capabilities, Quarn::XmlList::eSetModify);
    Quarn::Msg msg(Quarn::MsgAddress(QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")),
                   QStringLiteral("NodeInfoRequest"), body);
    msg.setCookie(cookie);
    if (!msg.send(false))
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Wizard page: node request not sent" << cookie);
}

// Machine rows get no SOURCE_FILE_ROLE, so that role reads as an invalid value for them and as a
// path for group rows.
void addMachineSources(QComboBox* list, Quarn::XmlList const& body)
{
    for (Quarn::XmlListIterator it = body.first(); !it.isNull(); it.next()) {
        // Each machine is a nested list; plain values beside them in the body are passed over.
        if (it.type() != Quarn::XmlList::eTypeList)
            continue;
        Quarn::XmlList entry;
        body.get(entry, it);
        QString name;
        entry.get(name, QStringLiteral("Name"));
        Quarn::XmlList os;
        entry.get(os, QStringLiteral("OsDetails"));
        QString level;
        QString chassis;
        os.get(level, QStringLiteral("OsLevel"));
        os.get(chassis, QStringLiteral("ChassisName"));
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Got machine" << name);
        Quarn::XmlList agentless;
        if (entry.get(agentless, QStringLiteral("AgentlessDetails")) && !agentless.isEmpty()) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Wizard page: agentless source left out" << name);
            continue;
        }
        if (name.isEmpty() || isListed(list, name))
            continue;
        QString const template_ = nodeTemplateFile(QStringLiteral("ResourceNode"), level, chassis);
        // A machine "build7@site" is shown as "build7", while the name role below keeps
        // "build7@site". Two machines that differ only after the '@' therefore both get a row with
        // the same text.
        list->addItem(sourceIcon(template_), name.section(QLatin1Char('@'), 0, 0));
        int const row = list->count() - 1;
        list->setItemData(row, template_, SOURCE_TEMPLATE_ROLE);
        list->setItemData(row, name, SOURCE_NAME_ROLE);
    }
}

bool fromLocalNodeManager(Quarn::Msg const& msg)
{
    return KeldramGUI::fromLocalNodeWarden(msg.source());
}

Quarn::MsgResult takeNodeReply(Quarn::Msg const& msg, QList<QString> const& cookies, char const* pageName,
                               std::function<void(QString const&, Quarn::XmlList const&)> const& apply)
{
    QString const cookie = msg.getCookie();
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "handleDestinationNodes cookie is" << cookie);
    // The cookie is tested before the sender, so replies meant for other requests pass on without
    // a refusal in the trace.
    if (!cookies.contains(cookie))
        return Quarn::eMsgResultNotHandled;
    // The lists become nodes of the data flow: only this machine's node
    // manager is believed.
    if (!fromLocalNodeManager(msg)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways,
               << (QByteArray(pageName) + ": node list refused from").constData() << msg.source());
        return Quarn::eMsgResultNotHandled;
    }
    apply(cookie, msg.body());
    return Quarn::eMsgResultHandled;
}

// The pattern needs a place marker such as %1. Without one, each n gives the same text and the
// loop would not end once that text is taken. With "Part %1" and the ids "Part 1" and "Part 3" the
// result is "Part 2".
QString firstFreeName(QString const& pattern, QList<QString> const& ids)
{
    for (int n = 1;; ++n) {
        QString const name = pattern.arg(n);
        if (!ids.contains(name))
            return name;
    }
}

QString freePolicyName(QString const& base)
{
    QString const name = base.trimmed();
    QString const saves = uiSavesPath();
    if (!fileExistsInDirectory(name + QStringLiteral(".plc"), saves))
        return name;
    for (int n = 1;; ++n) {
        // arg() applies to the suffix alone, so a "%1" typed into the policy name stays as it is.
        // With "Mail.plc" and "Mail (1).plc" present, the answer for "Mail" is "Mail (2)".
        QString const numbered = name + QStringLiteral(" (%1)").arg(n);
        if (!fileExistsInDirectory(numbered + QStringLiteral(".plc"), saves))
            return numbered;
    }
}

PolicyNameStateE policyNameState(QString const& name)
{
    // Illegal characters are ruled out first, so the name is joined to a file name only after it
    // has passed this test.
    if (containsSpecialCharacters(name))
        return ePolicyNameIllegal;
    QString const saves = uiSavesPath();
    if (fileExistsInDirectory(name + QStringLiteral(".plc"), saves) ||
        fileExistsInDirectory(name + QStringLiteral(".opr"), saves))
        return ePolicyNameTaken;
    return ePolicyNameFree;
}

QString completedPath(QString path)
{
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    return path;
}

void makeAlertLabel(QLabel* label)
{
    // palette() gives a copy, so the changed palette has to be set back on the label to take
    // effect.
    QPalette palette = label->palette();
    palette.setBrush(QPalette::WindowText, QBrush(alertRedColor(), Qt::SolidPattern));
    label->setPalette(palette);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
}
