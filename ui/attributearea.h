#ifndef QUARN_UI_ATTRIBUTEAREA_H
#define QUARN_UI_ATTRIBUTEAREA_H

#include "ui/tabbedframe.h"

#include <QDomDocument>
#include <QDomElement>
#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>

// The tabbed panel beside a canvas in which the attributes of the selected
// node are edited. Its pages are built at run time from Designer forms named
// by the node's DetailsScreen; the widgets are filled from, and read back
// into, a UiValues element (one element per page, one per widget).
//
// Every page the panel builds holds, in its working area, one scroll area
// around the form's widget; a page left out of value collection is marked
// so on its tab. mbChanged is true from the first tracked edit until the
// canvas reports the values saved, so that exactly one attributesChanged is
// emitted per series of edits. moDocument holds the elements of the last
// value collection only. GUI thread only.
class AttributeArea : public TabbedFrame {
    Q_OBJECT
public:
    explicit AttributeArea(MenuActionsList const& menus = MenuActionsList(), QWidget* parent = nullptr);

    QSize minimumSizeHint() const override;

    // A Designer form of the console's own screens read from `file` (opened
    // here); plug-ins come only from the suite's library folder. Null when
    // the file cannot be read or gives no widget. A button "<field>BrowseButton"
    // of the form chooses a folder for its field: a text edit takes it as a
    // new line, a line edit as its text.
    static QWidget* loadConsoleForm(QString const& file);
    // What a Browse button asks for a folder with; a test may put another in
    // its place. Empty when nothing was chosen.
    static std::function<QString(QWidget* parent)>& folderChooser();

    void setReadOnly(bool readOnly);
    void deleteOldWidgets();
    void disableAllPages();
    void connectTitleEdit(QWidget* widget);

    // The value exchange between a widget tree and value elements.
    void collectUiValues(QWidget* root, QDomElement& parent);
    void setUiValues(QWidget* root, QDomElement values, bool trackChanges);
    void addUiValueElement(QDomNode& parent, QString const& name, QString const& value, QStringList const& values,
                           QString const& type, int index, QString const& policyName, QString const& operation,
                           QString const& operationNodeId, QString const& fileName);
    virtual int addUiTab(QString const& file, QDomElement values, QString const& title, bool keepWidget, bool noValues,
                         bool valuesRequired);
    // The hook the value collection calls for every widget: a single value in
    // value, a list widget's rows in values (value then empty).
    virtual void addUiValueList(QDomNode& parent, QString const& name, QString const& value, QStringList const& values,
                                QString const& type, QWidget* widget, int index, QString const& fileName);
    // For callers that record one value of their own.
    virtual void addUiValue(QDomNode& parent, QString const& name, QString const& value, QString const& type,
                            QWidget* widget, int index, QString const& fileName);

Q_SIGNALS:
    void attributesChanged();
    void attributesUpdated();
    void loadedPreview();
    void launchScheduleManager(QString rsScheduleName);
    void attributes(QDomElement qAttributes, QString rsCallerIdentifier);
    void titleChanged(QString rsTitle);

public Q_SLOTS:
    virtual void load(QDomElement oDetailsScreen, QString rsTabTitle = QString());
    void loadPreview(QString rsUiFileName, QString rsTabTitle = QString());
    int displayWidget(QWidget* poWidgetToDisplay, QString rsTabTitle = QString(),
                      QDomElement oDetailsScreen = QDomElement());

protected Q_SLOTS:
    virtual QDomElement makeTabElement(int iIndex);
    virtual void checkboxClicked(bool checked);
    void getAttributes(QString rsCallerIdentifier = QString(), bool bNewNode = false);
    void finishedEditingLabel();
    void changed();
    void savedChanges();
    void processScheduleButton(QWidget* poParentWidget);
    void loadScheduleList(QWidget* poParent, QString rsScheduleName = QString());
    void scheduleButtonClicked();
    void loadSchedule();
    void selectSchedule(QString rsScheduleName);

protected:
    QString pageKey(int index) const;
    // Puts widget into a new scroll area on the page's working area.
    void placeOnPage(int index, QWidget* widget, int margin);

    bool mbChanged = false;
    bool mbReadOnly = false;
    QString msType;
    QDomElement moUiValues;
    QDomDocument moDocument;
};

#endif
