/*
 * Fills a statistics screen from feed fields by way of a translation document that the constructor
 * loads. addStatScreen puts a form into a tab and returns the tab's index, which updateStatValues
 * needs to find the widgets again. An update makes two passes: the first splits the fields, sets
 * the labels and collects the values in a hash, the second works out the progress bars from that
 * hash. Widgets are found by object name, so the form and the translation document have to use the
 * same names.
 */
#include "ui/monitorattributearea.h"

#include "ui/uipaths.h"

#include "baselibrary/trace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScrollArea>
#include <QUiLoader>

namespace {

#define SCREENS_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

QString const NO_PROGRESS = QStringLiteral("noprogress.ui");

// A decimal integer; anything else reads 0.
int decimal(QString const& text)
{
    bool ok = false;
    // A number beyond the range of int fails the conversion as well, so "3000000000" reads 0.
    int const value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

} // namespace

MonitorAttributeArea::MonitorAttributeArea(MenuActionsList const& menus, QWidget* parent)
    : AttributeArea(menus, parent)
{
    // A failed load is not fatal: the document is then empty, widgetType answers with an empty
    // string, and updateStatValues fills no label or bar.
    if (loadTranslationFile(screensPath() + QStringLiteral("/statwidgettranslation")))
        SCREENS_TRACE(TraceNormal, << "MonitorAttArea: ready to go");
    else
        SCREENS_TRACE(TraceAlways, << "MonitorAttArea: failed to load translation file");
}

MonitorAttributeArea::~MonitorAttributeArea() = default;

QString MonitorAttributeArea::screensPath()
{
    return imagesPath() + QStringLiteral("/statscreens");
}

QString MonitorAttributeArea::screenFile(QString const& name)
{
    // The first character can't be a dot and no slash is accepted, so "../cpu.ui" ends at the
    // default screen while "cpu.v2.ui" passes.
    static QRegularExpression const bare(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_.-]*\\.ui$"));
    QString const folder = screensPath();
    if (bare.match(name).hasMatch()) {
        QFileInfo const file(folder + QLatin1Char('/') + name);
        if (file.isFile() && !file.isSymLink())
            return file.filePath();
    }
    if (!name.isEmpty() && name != NO_PROGRESS)
        SCREENS_TRACE(TraceAlways, << "MonitorAttArea: screen name refused, no progress shown");
    return folder + QLatin1Char('/') + NO_PROGRESS;
}

// An empty name or a file that can't be opened leaves the earlier translation in place; a parse
// error empties it, so that no half-read document is used.
bool MonitorAttributeArea::loadTranslationFile(QString const& file)
{
    if (file.isEmpty()) {
        SCREENS_TRACE(TraceAlways, << "MonitorAttArea: cannot load empty file name");
        return false;
    }
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly)) {
        SCREENS_TRACE(TraceAlways, << "MonitorAttArea: cannot open file to read");
        return false;
    }
    QString message;
    int line = 0;
    int column = 0;
    if (!moTranslation.setContent(&input, false, &message, &line, &column)) {
        SCREENS_TRACE(TraceAlways, << "MonitorAttArea: failed to read xml" << message << "on line" << line << "column"
                                   << column);
        moTranslation.clear();
        return false;
    }
    SCREENS_TRACE(TraceDebug, << moTranslation.toString());
    return true;
}

QString MonitorAttributeArea::widgetType(QString const& name) const
{
    // With an empty document this element is null, the loop doesn't run and the result is empty.
    // The first entry with the name wins.
    QDomElement const types = moTranslation.documentElement().firstChildElement(QStringLiteral("WidgetType"));
    for (QDomElement entry = types.firstChildElement(); !entry.isNull(); entry = entry.nextSiblingElement()) {
        if (entry.attribute(QStringLiteral("name")) == name)
            return entry.attribute(QStringLiteral("type"));
    }
    return QString();
}

// Returns -1 if the form file can't be opened, by which time deleteOldWidgets has already run. A
// form that opens but doesn't load still gives a valid index, of a tab without a screen.
int MonitorAttributeArea::addStatScreen(QString const& uiFile, QString const& tabTitle)
{
    deleteOldWidgets();
    QFile form(uiFile);
    if (!form.open(QIODevice::ReadOnly)) {
        SCREENS_TRACE(TraceAlways, << "MonitorAttArea: cannot open ui file" << uiFile);
        return -1;
    }
    int const index = addTab(tabTitle, QString(), QString(), false, false, false, QString());
    // Installed screens: the form loader takes no plug-ins.
    QUiLoader loader;
    loader.clearPluginPaths();
    QWidget* const screen = loader.load(&form, nullptr);
    QFrame* const area = tabWorkingArea(index);
    if (!screen) {
        SCREENS_TRACE(TraceAlways, << "MonitorAttArea: unable to load ui screen");
        return index;
    }
    screen->setObjectName(QStringLiteral("DynamicWidget"));
    auto* const scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setWidget(screen);
    auto* const layout = new QHBoxLayout;
    layout->addWidget(scroll);
    if (area)
        area->setLayout(layout);
    return index;
}

void MonitorAttributeArea::updateStatValues(int pageIndex, QStringList const& fields)
{
    QFrame* const page = tabWorkingArea(pageIndex);
    if (!page) {
        SCREENS_TRACE(TraceAlways, << "MonitorAttArea: did not find a widget at" << pageIndex);
        return;
    }
    QHash<QString, QString> values;
    for (QString const& field : fields) {
        // The first colon splits the field, so "start:12:30" gives the name "start" and the value
        // "12:30"; a field without a colon is both name and value.
        int const colon = field.indexOf(QLatin1Char(':'));
        QString const name = colon < 0 ? field : field.left(colon);
        QString const value = colon < 0 ? field : field.mid(colon + 1);
        // Stored before the label checks, so that a bar can use a statistic that has no label. A
        // name that comes twice keeps its last value.
        values.insert(name, value);
        QString const type = widgetType(name);
        if (type.isEmpty()) {
            SCREENS_TRACE(TraceDebug, << "MonitorAttArea: cannot find widget type");
            continue;
        }
        if (type != QLatin1String("QLabel"))
            continue;
        auto* const label = page->findChild<QLabel*>(name);
        if (!label) {
            SCREENS_TRACE(TraceAlways, << "MonitorAttArea: cannot find widget. ignore");
            continue;
        }
        // Values come from other nodes: never rich text.
        label->setTextFormat(Qt::PlainText);
        label->setText(value);
    }
    QDomElement const inferred = moTranslation.documentElement().firstChildElement(QStringLiteral("InferredWidget"));
    for (QDomElement w = inferred.firstChildElement(); !w.isNull(); w = w.nextSiblingElement()) {
        if (w.attribute(QStringLiteral("type")) != QLatin1String("QProgressBar"))
            continue;
        auto* const bar = page->findChild<QProgressBar*>(w.attribute(QStringLiteral("name")));
        if (!bar) {
            SCREENS_TRACE(TraceDebug, << "MonitorAttArea: cannot find widget");
            continue;
        }
        // A parameter that is absent, or whose statistic is not in the feed, counts as 0. With MIN
        // fixed at 0, MAX taken from "total" and VALUE from "done", the fields "total:200" and
        // "done:50" give a bar from 0 to 200 standing at 50.
        int minimum = 0;
        int maximum = 0;
        int value = 0;
        for (QDomElement p = w.firstChildElement(); !p.isNull(); p = p.nextSiblingElement()) {
            QString const which = p.attribute(QStringLiteral("name"));
            int* target = which == QLatin1String("MIN")     ? &minimum
                          : which == QLatin1String("MAX")   ? &maximum
                          : which == QLatin1String("VALUE") ? &value
                                                            : nullptr;
            if (!target)
                continue;
            if (p.hasAttribute(QStringLiteral("value"))) {
                *target = decimal(p.attribute(QStringLiteral("value")));
                continue;
            }
            QString const statistic = p.attribute(QStringLiteral("varvalue"));
            auto const found = values.constFind(statistic);
            if (found == values.constEnd()) {
                SCREENS_TRACE(TraceAlways, << "MonitorAttArea: widget value not found" << statistic);
                continue;
            }
            *target = decimal(*found);
        }
        // The range goes first because QProgressBar ignores a value outside it. Minimum and
        // maximum both 0 turn the bar into a busy indicator.
        bar->setMinimum(minimum);
        bar->setMaximum(maximum);
        bar->setValue(value);
    }
}
