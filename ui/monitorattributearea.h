#ifndef QUARN_UI_MONITORATTRIBUTEAREA_H
#define QUARN_UI_MONITORATTRIBUTEAREA_H

#include "ui/attributearea.h"

#include <QDomDocument>
#include <QString>
#include <QStringList>

// The statistics screens under the Monitor page's mimic: one page shows an
// installed Designer screen of the "statscreens" folder, filled from a
// node's feed fields. The translation file, read once at construction,
// names the labels that show a statistic as it comes and the progress bars
// whose minimum, maximum and value come from numbers or statistics. Feed
// values come from other nodes: they are shown as plain text only, and a
// screen is named by a bare installed file name or not at all. GUI thread
// only.
class MonitorAttributeArea : public AttributeArea {
    Q_OBJECT
public:
    MonitorAttributeArea(MenuActionsList const& menus, QWidget* parent);
    ~MonitorAttributeArea() override;

    // The statistics screens' folder.
    static QString screensPath();
    // The path of the installed screen a feed names: a bare name of an
    // existing ".ui" file of the folder, otherwise "noprogress.ui".
    static QString screenFile(QString const& name);

    int addStatScreen(QString const& uiFile, QString const& tabTitle);
    void updateStatValues(int pageIndex, QStringList const& fields);
    bool loadTranslationFile(QString const& file);
    QString widgetType(QString const& name) const;

private:
    QDomDocument moTranslation;
};

#endif
