#ifndef QUARN_UI_UIPATHS_H
#define QUARN_UI_UIPATHS_H

// The helpers every console screen shares: the folders the console works in,
// the rules that turn user-given names into file names, the console's named
// colours, the grid and anchor geometry of the policy canvas, the template
// file names of nodes and groups, and the named context menus handed to
// widgets. They keep no state of their own; the folders are read from the
// installation's fixed paths at each call and never created here.

#include "ui/distributedcopies.h"

#include <QColor>
#include <QHash>
#include <QList>
#include <QPoint>
#include <QString>

#include <boost/shared_ptr.hpp>

class QAction;
class QWidget;

// A named context menu: the menu's name and its actions, owned elsewhere.
struct MenuActions {
    QString msMenuName;
    QList<QAction*> mtActions;
};
using MenuActionsList = QList<boost::shared_ptr<MenuActions>>;

QString uiSavesPath();
QString distributedPath();
QString imagesPath();
QString reportsPath();
QString notificationConfigPath();
QString notificationSavesPath();

QColor lightRedColor();
QColor lightGreenColor();
QColor warningRedColor();
QColor alertRedColor();
QColor panelGreyColor();
QColor amberColor();
QColor creamColor();
QColor brightGreenColor();
QColor mediumGreenColor();
QColor darkGreenColor();
QColor mimicCanvasColor();
QColor faintGreyColor();
QColor translucentGreyColor();
QColor shadowGreyColor();
QColor translucentBlueColor();
QColor translucentRedColor();
QColor formGreyColor();
QColor headerGreyColor();
QColor paleGreyColor();
QColor steelBlueColor();
QColor whiteColor();

// Local date and time as "yyyyMMddhhsszzz" (there is no minutes field).
QString timestampText();
// The simplified text with each space that lies more than `width` past the
// last break turned into a line break.
QString wrapAtSpaces(QString const& text, int width);
// Spaces become "032", the punctuation of printable ASCII its octal code.
void encodeSpecialCharacters(QString& name);
// True at the first printable ASCII byte that a definition name may not hold.
bool containsSpecialCharacters(QString const& name);
// The three digits of a code below 1000.
QString decimalCodeText(int code);
void replaceWithDecimalCode(QString& text, QChar character);
void removeExtension(QString& name);
void removeSpacesDotsColons(QString& text);
// False for 0 (outputs untouched); else the hours, minutes and seconds.
bool splitSeconds(unsigned seconds, unsigned& hours, unsigned& minutes, unsigned& secondsOut);

// Moves a canvas point onto the grid (columns every 32 and rows every 48
// pixels from 20, first line unused, a margin kept at the far end).
void snapToGrid(QPoint& point, int height, int width);
// Adds the anchor offset of a connection side; false for an unknown side.
bool offsetForDirection(QPoint& point, QString const& direction);

bool isSourceNodeType(QString const& nodeType);
QString groupTemplateFile(QString const& groupKind);
QString nodeTemplateFile(QString const& nodeType, QString const& role, QString const& chassis);
// The "Icon" item of a template file; empty when the file or item is missing.
QString readTemplateIcon(QString const& templatePath);

// The actions of the first menu of that name; null for an empty name, an
// empty list or no match.
QList<QAction*>* findMenuActions(QString const& menuName, MenuActionsList const& menus);
// Adds the actions to the widget in order; the hash maps each text to its
// (last) action. Empty and nothing added for a null list or widget.
QHash<QString, QAction*> addMenuActions(QWidget* widget, QList<QAction*> const* actions);

#endif
