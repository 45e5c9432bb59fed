#include "ui/uipaths.h"

#include "baselibrary/config.h"
#include "baselibrary/fixedpath.h"

#include <QAction>
#include <QDateTime>
#include <QWidget>

QString uiSavesPath()
{
    return Quarn::FixedPath::uiSaves();
}

QString distributedPath()
{
    return distributedPath(uiSavesPath());
}

QString imagesPath()
{
    return Quarn::FixedPath::guiHome() + QStringLiteral("/images");
}

QString reportsPath()
{
    return Quarn::FixedPath::guiHome() + QStringLiteral("/reports");
}

QString notificationConfigPath()
{
    return Quarn::FixedPath::db() + QStringLiteral("/config/notification");
}

QString notificationSavesPath()
{
    return Quarn::FixedPath::db() + QStringLiteral("/saves/notification");
}

QColor lightRedColor() { return QColor(255, 220, 220, 255); }
QColor lightGreenColor() { return QColor(220, 255, 220, 255); }
QColor warningRedColor() { return QColor(255, 50, 50, 255); }
QColor alertRedColor() { return QColor(255, 10, 10, 255); }
QColor panelGreyColor() { return QColor(240, 240, 240, 255); }
QColor amberColor() { return QColor(200, 130, 60, 255); }
QColor creamColor() { return QColor(250, 240, 230, 255); }
QColor brightGreenColor() { return QColor(0, 200, 0, 255); }
QColor mediumGreenColor() { return QColor(0, 140, 0, 255); }
QColor darkGreenColor() { return QColor(0, 90, 0, 255); }
QColor mimicCanvasColor() { return QColor(250, 252, 253, 255); }
QColor faintGreyColor() { return QColor(220, 220, 220, 40); }
QColor translucentGreyColor() { return QColor(180, 180, 180, 100); }
QColor shadowGreyColor() { return QColor(150, 150, 150, 150); }
QColor translucentBlueColor() { return QColor(46, 149, 252, 180); }
QColor translucentRedColor() { return QColor(222, 12, 17, 180); }
QColor formGreyColor() { return QColor(240, 240, 240, 255); }
QColor headerGreyColor() { return QColor(240, 240, 240, 255); }
QColor paleGreyColor() { return QColor(242, 242, 242, 255); }
QColor steelBlueColor() { return QColor(70, 135, 200, 255); }
QColor whiteColor() { return QColor(255, 255, 255, 255); }

QString timestampText()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhsszzz"));
}

QString wrapAtSpaces(QString const& text, int width)
{
    QString wrapped = text.simplified();
    int lastBreak = 0;
    for (int i = 0; i < wrapped.size(); ++i) {
        if (wrapped[i] == QLatin1Char(' ') && i - lastBreak > width) {
            wrapped[i] = QLatin1Char('\n');
            lastBreak = i;
        }
    }
    return wrapped;
}

void encodeSpecialCharacters(QString& name)
{
    name.replace(QLatin1Char(' '), QStringLiteral("032"));
    auto octal = [&name](int from, int to) {
        for (int code = from; code <= to; ++code)
            name.replace(QChar(code), QStringLiteral("%1").arg(code, 3, 8, QLatin1Char('0')));
    };
    octal(33, 47);
    octal(58, 64);
    octal(91, 96);
    octal(123, 126);
}

bool containsSpecialCharacters(QString const& name)
{
    static QByteArray const ALLOWED(" ()-_+=~@");
    for (char const c : name.toUtf8()) {
        unsigned char const byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E)
            continue;
        if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            ALLOWED.contains(c))
            continue;
        return true;
    }
    return false;
}

QString decimalCodeText(int code)
{
    return QString(QChar('0' + code / 100 % 10)) + QChar('0' + code / 10 % 10) + QChar('0' + code % 10);
}

void replaceWithDecimalCode(QString& text, QChar character)
{
    text.replace(character, decimalCodeText(character.unicode()));
}

void removeExtension(QString& name)
{
    // Only the last component of a path has the extension: a dot in a
    // folder's name ("/home/user/.quarn/...") is left alone.
    int const dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot > name.lastIndexOf(QLatin1Char('/')))
        name.truncate(dot);
}

void removeSpacesDotsColons(QString& text)
{
    text.remove(QLatin1Char(' '));
    text.remove(QLatin1Char('.'));
    text.remove(QLatin1Char(':'));
}

bool splitSeconds(unsigned seconds, unsigned& hours, unsigned& minutes, unsigned& secondsOut)
{
    if (seconds == 0)
        return false;
    hours = seconds / 3600;
    minutes = seconds / 60 % 60;
    secondsOut = seconds % 60;
    return true;
}

namespace {

// One axis of the grid: lines every `step` from 20, the first one unused and
// `step` + 20 kept free before the far end.
int snapAxis(int value, int step, int extent)
{
    int const offset = value - 20;
    int const q = offset / step;
    double const f = static_cast<double>(offset) / step - q;
    if (f < 0.5) {
        int snapped = 20 + step * q;
        if (snapped == 20)
            snapped = 20 + step;
        else if (snapped >= extent - 20)
            snapped = extent - 20 - step;
        return snapped;
    }
    return 20 + step + step * q;
}

} // namespace

void snapToGrid(QPoint& point, int height, int width)
{
    point.setX(snapAxis(point.x(), 32, width));
    point.setY(snapAxis(point.y(), 48, height));
}

bool offsetForDirection(QPoint& point, QString const& direction)
{
    static QHash<QString, QPoint> const OFFSETS{{QStringLiteral("north"), QPoint(16, -3)},
                                                 {QStringLiteral("south"), QPoint(16, 35)},
                                                 {QStringLiteral("west"), QPoint(-3, 16)},
                                                 {QStringLiteral("east"), QPoint(35, 16)}};
    auto const found = OFFSETS.constFind(direction);
    if (found == OFFSETS.constEnd())
        return false;
    point += *found;
    return true;
}

bool isSourceNodeType(QString const& nodeType)
{
    return nodeType == QLatin1String("ResourceNode") || nodeType == QLatin1String("ResourceGroup") ||
           nodeType == QLatin1String("ForeignSource");
}

QString groupTemplateFile(QString const& groupKind)
{
    if (groupKind == QLatin1String("Laptop"))
        return QStringLiteral("laptop-group.xml");
    if (groupKind == QLatin1String("Workstation") || groupKind == QLatin1String("WorkstationVirtual"))
        return QStringLiteral("desktop-group.xml");
    if (groupKind == QLatin1String("Server") || groupKind == QLatin1String("ServerVirtual"))
        return QStringLiteral("server-group.xml");
    return QStringLiteral("mixed-group.xml");
}

QString nodeTemplateFile(QString const& nodeType, QString const& role, QString const& chassis)
{
    bool const server = role == QLatin1String("Server");
    bool const isVirtual = chassis == QLatin1String("Virtual");
    bool const laptop = chassis == QLatin1String("Laptop");
    if (nodeType == QLatin1String("RepositoryDestination"))
        return QStringLiteral("repository.xml");
    if (nodeType == QLatin1String("MirrorDestination")) {
        if (server)
            return isVirtual ? QStringLiteral("mirror-server-vm.xml") : QStringLiteral("mirror-server.xml");
        if (isVirtual)
            return QStringLiteral("mirror-desktop-vm.xml");
        return laptop ? QStringLiteral("mirror-laptop.xml") : QStringLiteral("mirror-desktop.xml");
    }
    if (nodeType == QLatin1String("ResourceNode")) {
        if (server)
            return isVirtual ? QStringLiteral("server-vm-node.xml") : QStringLiteral("server-node.xml");
        if (isVirtual)
            return QStringLiteral("desktop-vm-node.xml");
        return laptop ? QStringLiteral("laptop-node.xml") : QStringLiteral("desktop-node.xml");
    }
    return QString();
}

QString readTemplateIcon(QString const& templatePath)
{
    Quarn::Config const config(templatePath, QString());
    QString icon;
    if (!config.isValid() || !config.get(icon, QStringLiteral("Icon")))
        return QString();
    return icon;
}

QList<QAction*>* findMenuActions(QString const& menuName, MenuActionsList const& menus)
{
    if (menuName.isEmpty())
        return nullptr;
    for (auto const& entry : menus) {
        if (entry && entry->msMenuName == menuName)
            return &entry->mtActions;
    }
    return nullptr;
}

QHash<QString, QAction*> addMenuActions(QWidget* widget, QList<QAction*> const* actions)
{
    QHash<QString, QAction*> byText;
    if (!widget || !actions)
        return byText;
    for (QAction* action : *actions) {
        if (!action)
            continue;
        widget->addAction(action);
        byText.insert(action->text(), action);
    }
    return byText;
}
