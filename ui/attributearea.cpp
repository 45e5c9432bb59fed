/*
 * Shows forms as tabs and moves their values to and from XML. A page arrives through load,
 * loadPreview or displayWidget; setUiValues fills it from the element named after the page, and
 * getAttributes later collects the pages into a new UiValues element and emits it. The
 * untranslated title kept as tab data gives that element its name, so saved values do not depend
 * on the language. Edits to tracked widgets end in changed, which reports the first one and then
 * stays quiet until savedChanges. Schedules are a special case: a combo box with a fixed name is
 * filled from the schedule files before any values are set.
 */
#include "ui/attributearea.h"

#include "ui/definitionfiles.h"
#include "ui/titledframe.h"
#include "ui/uipaths.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSlider>
#include <QSpinBox>
#include <QTextEdit>
#include <QUiLoader>

namespace {

// The object name Qt gives the line edit inside a spin box or date edit. collectUiValues picks
// these up along with the ordinary line edits, and setUiValues passes over them, because the outer
// widget has an entry of its own.
QString const SPIN_BOX_LINE_EDIT = QStringLiteral("qt_spinbox_lineedit");
// Stored in the XML and compared when read back, so these two are not translated.
QString const CHECKED = QStringLiteral("Checked");
QString const UNCHECKED = QStringLiteral("Unchecked");
QString const SCHEDULE_COMBO = QStringLiteral("scheduleComboBox");
QString const TITLE_EDIT = QStringLiteral("titleLineEdit");
// Holds the schedule's full file name on a combo box item, whose text is the shortened one.
// loadScheduleList writes it and collectUiValues reads it.
int const FILE_NAME_ROLE = Qt::UserRole + 1;

QString translated(char const* text)
{
    return QCoreApplication::translate("AttributeArea", text);
}

// Looks up a title known only at run time; without a translation the title comes back as it is.
QString translatedTitle(QString const& title)
{
    return QCoreApplication::translate("AttributeArea", title.toUtf8().constData());
}

// Works on its own copy, because the helper edits its argument in place. Writing and reading both
// name the page element through this function; a title that went round it would no longer find its
// values.
QString keyOf(QString title)
{
    removeSpacesDotsColons(title);
    return title;
}

void trace(QString const& text)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << text);
}

} // namespace

AttributeArea::AttributeArea(MenuActionsList const& menus, QWidget* parent) : TabbedFrame(menus, parent)
{
}

QSize AttributeArea::minimumSizeHint() const
{
    return QSize(300, 200);
}

// Returns a widget without a parent, which the caller has to place or delete, or null when the
// file cannot be opened or holds no usable form. Along the way it wires up the browse buttons by
// their names.
QWidget* AttributeArea::loadConsoleForm(QString const& file)
{
    QFile form(file);
    if (!form.open(QIODevice::ReadOnly))
        return nullptr;
    QUiLoader loader;
    // Clearing drops the loader's default folders, so custom widgets are looked up in the lib
    // folder under home.
    loader.clearPluginPaths();
    loader.addPluginPath(Quarn::FixedPath::home() + QStringLiteral("/lib"));
    QWidget* const widget = loader.load(&form, nullptr);
    if (widget == nullptr)
        return nullptr;
    QString const suffix = QStringLiteral("BrowseButton");
    for (QPushButton* button : widget->findChildren<QPushButton*>()) {
        QString const name = button->objectName();
        if (!name.endsWith(suffix))
            continue;
        // A button serves the field whose name is left once the suffix is cut off:
        // "logBrowseButton" has 15 letters, less 12 gives "log". A button with no such field stays
        // unconnected.
        QWidget* const field = widget->findChild<QWidget*>(name.left(name.size() - suffix.size()));
        if (field == nullptr)
            continue;
        // The field is the context of the connection, so the connection ends with it and the
        // captured pointer is not used after the field is gone.
        QObject::connect(button, &QPushButton::clicked, field, [field] {
            QString const folder = folderChooser()(field);
            // An empty answer means the choice was cancelled, and the field keeps its content.
            if (folder.isEmpty())
                return;
            if (auto* const text = qobject_cast<QTextEdit*>(field)) {
                // A text edit gathers folders one to a line: "/a" followed by "/b" gives "/a", a
                // line break, "/b", and no second break is added after one already there. A line
                // edit below has its content replaced.
                QString const current = text->toPlainText();
                text->setPlainText(current.isEmpty() || current.endsWith(QLatin1Char('\n'))
                                       ? current + folder
                                       : current + QLatin1Char('\n') + folder);
            } else if (auto* const line = qobject_cast<QLineEdit*>(field)) {
                line->setText(folder);
            }
        });
    }
    return widget;
}

// Returns the one chooser shared by all areas, by reference, so that a caller can put another
// function in place of the dialog. It is looked up at each click, so a replacement also reaches
// forms loaded earlier.
std::function<QString(QWidget*)>& AttributeArea::folderChooser()
{
    static std::function<QString(QWidget*)> chooser = [](QWidget* parent) {
        return QFileDialog::getExistingDirectory(parent, QCoreApplication::translate("AttributeArea", "Choose a folder"));
    };
    return chooser;
}

// Only stores the flag. load and displayWidget act on it when they add a page, so it has to be set
// before them; pages already shown do not change.
void AttributeArea::setReadOnly(bool readOnly)
{
    mbReadOnly = readOnly;
}

// Uses the title stored as tab data and not the visible tab text, which is translated.
QString AttributeArea::pageKey(int index) const
{
    return keyOf(tabData(index, Qt::UserRole).toString());
}

// -- pages ----------------------------------------------------------------------------

void AttributeArea::load(QDomElement oDetailsScreen, QString rsTabTitle)
{
    // Without a UiValues child this is a null element, and addUiTab then leaves the form as it was
    // designed.
    moUiValues = oDetailsScreen.firstChildElement(QStringLiteral("UiValues"));
    QString const file = oDetailsScreen.attribute(QStringLiteral("filename"));
    addUiTab(file, moUiValues, rsTabTitle, false, false, false);
    // Has to come after addUiTab, since placing a form on its page enables it.
    if (mbReadOnly)
        disableAllPages();
}

// Puts the widget in a scroll area, which becomes its owner. A null widget gives an empty page; a
// tab without a working area is left alone.
void AttributeArea::placeOnPage(int index, QWidget* widget, int margin)
{
    QFrame* const area = tabWorkingArea(index);
    if (area == nullptr)
        return;
    area->setObjectName(QStringLiteral("AttributeArea"));
    auto* const layout = new QHBoxLayout;
    layout->setContentsMargins(margin, margin, margin, margin);
    auto* const scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    if (widget != nullptr)
        scroll->setWidget(widget);
    layout->addWidget(scroll);
    area->setLayout(layout);
    scroll->show();
    // Undoes a disabled state the widget arrived with. Callers that want it disabled must do so
    // after this call.
    if (widget != nullptr)
        widget->setEnabled(true);
}

// Replaces the tabs shown so far. They are removed before the file is checked, so a call that
// returns -1 for an empty or unreadable name has still cleared the area. A readable file that
// yields no widget keeps its tab, with an empty page, and returns a valid index.
int AttributeArea::addUiTab(QString const& file, QDomElement values, QString const& title, bool keepWidget,
                            bool noValues, bool valuesRequired)
{
    deleteOldWidgets();
    if (file.isEmpty())
        return -1;
    if (!QFileInfo(file).isReadable()) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to open ui file" << file);
        return -1;
    }
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Adding tab" << translatedTitle(title) << file);
    int const index =
        addTab(translatedTitle(title), QString(), QString(), keepWidget, noValues, valuesRequired, QString());
    // Keeps the untranslated title, from which pageKey derives the element name.
    setTabData(index, title, Qt::UserRole);
    QWidget* const widget = loadConsoleForm(file);
    if (widget == nullptr) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "AttArea: form gave no widget" << file);
        placeOnPage(index, nullptr, 0);
        return index;
    }
    processScheduleButton(widget);
    // Must run before the values are set: setUiValues selects a schedule by its text, which has to
    // be in the list by then. No change tracking is connected yet either, so filling the list does
    // not count as an edit.
    loadScheduleList(widget, QString());
    widget->setObjectName(QStringLiteral("DynamicWidget"));
    connectTitleEdit(widget);
    if (!values.isNull())
        setUiValues(widget, values.firstChildElement(keyOf(title)), true);
    placeOnPage(index, widget, 0);
    return index;
}

void AttributeArea::deleteOldWidgets()
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Delete old widgets");
    // The tabs themselves go only after the loop, so the indexes stay valid while the working
    // areas are deleted. Areas marked to be kept are spared and remain with whoever holds them.
    for (int index = 0; index < count(); ++index) {
        QFrame* const area = tabWorkingArea(index);
        if (area != nullptr && !tabKeepsWidget(index))
            delete area;
    }
    removeAllTabs();
}

void AttributeArea::disableAllPages()
{
    for (int index = 0; index < count(); ++index) {
        QFrame* const area = tabWorkingArea(index);
        if (area == nullptr)
            continue;
        // Disables the form inside the scroll area and not the area around it, so a long page can
        // still be scrolled. getAttributes tests the widget around the working area, so this alone
        // does not exclude a page from collection.
        auto* const scroll = area->findChild<QScrollArea*>();
        if (scroll != nullptr && scroll->widget() != nullptr)
            scroll->widget()->setEnabled(false);
        else
            area->setEnabled(false);
    }
}

void AttributeArea::connectTitleEdit(QWidget* widget)
{
    if (widget == nullptr)
        return;
    // A unique connection makes it harmless to pass the same form twice.
    if (auto* const edit = widget->findChild<QLineEdit*>(TITLE_EDIT))
        connect(edit, &QLineEdit::editingFinished, this, &AttributeArea::finishedEditingLabel, Qt::UniqueConnection);
}

// Shows a form for viewing only. rsTabTitle is not used as a title: it is the text of a second
// tab, "Information", which is left out when the text is empty and is added even if the form could
// not be loaded.
void AttributeArea::loadPreview(QString rsUiFileName, QString rsTabTitle)
{
    Q_EMIT loadedPreview();
    // The last two flags say that the page has no values and that values are required. Together
    // they make getAttributes stop and emit nothing while a preview is shown.
    int const index = addUiTab(rsUiFileName, QDomElement(), QStringLiteral("Preview"), false, true, true);
    if (index >= 0) {
        QFrame* const area = tabWorkingArea(index);
        auto* const scroll = area != nullptr ? area->findChild<QScrollArea*>() : nullptr;
        if (scroll != nullptr && scroll->widget() != nullptr)
            scroll->widget()->setEnabled(false);
        else if (area != nullptr)
            area->setEnabled(false);
    }
    if (rsTabTitle.isEmpty())
        return;
    int const information = addTab(QStringLiteral("Information"), QString(), QString(), false, true, true, QString());
    auto* const label = new QLabel(rsTabTitle);
    label->setAlignment(Qt::AlignTop);
    label->setWordWrap(true);
    placeOnPage(information, label, 9);
}

// Adds a page beside the existing ones, unlike addUiTab, which clears them first. The scroll area
// takes over the widget. Its values are set without change tracking, so edits on this page do not
// lead to attributesChanged through setUiValues. Returns -1 for a null widget.
int AttributeArea::displayWidget(QWidget* poWidgetToDisplay, QString rsTabTitle, QDomElement oDetailsScreen)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "AttArea: display widget with tab title" << rsTabTitle);
    if (poWidgetToDisplay == nullptr)
        return -1;
    int const index = addTab(translatedTitle(rsTabTitle), QString(), QString(), false, false, false, QString());
    setTabData(index, rsTabTitle, Qt::UserRole);
    poWidgetToDisplay->setObjectName(QStringLiteral("DynamicWidget"));
    QDomElement const values = oDetailsScreen.firstChildElement(QStringLiteral("UiValues"));
    if (!values.isNull())
        setUiValues(poWidgetToDisplay, values.firstChildElement(keyOf(rsTabTitle)), false);
    placeOnPage(index, poWidgetToDisplay, 0);
    if (mbReadOnly)
        disableAllPages();
    return index;
}

// -- collecting and change tracking ------------------------------------------------------------

QDomElement AttributeArea::makeTabElement(int iIndex)
{
    // The element is made by the current moDocument, which getAttributes has just renewed, so a
    // page and its parent element come from the same document.
    return moDocument.createElement(pageKey(iIndex));
}

void AttributeArea::checkboxClicked(bool)
{
}

// Answers through the attributes signal and hands the caller's identifier back with it. A page
// that cannot be collected is left out, but if its values are required the whole answer is dropped
// and no signal follows.
void AttributeArea::getAttributes(QString rsCallerIdentifier, bool)
{
    trace(QStringLiteral("Got getAttributes"));
    moDocument = QDomDocument();
    QDomElement values = moDocument.createElement(QStringLiteral("UiValues"));
    bool ok = true;
    for (int index = 0; index < count(); ++index) {
        QDomElement page = makeTabElement(index);
        QFrame* const area = tabWorkingArea(index);
        QWidget* const pageWidget = area != nullptr ? area->parentWidget() : nullptr;
        // The enabled state is read from the widget around the working area. A page counts when it
        // has an area, is not marked as having no values and that outer widget is enabled.
        if (area != nullptr && !tabHasNoValues(index) && pageWidget != nullptr && pageWidget->isEnabled()) {
            collectUiValues(area, page);
            values.appendChild(page);
        } else if (tabValuesRequired(index)) {
            ok = false;
            break;
        }
    }
    trace(QStringLiteral("emit attributes"));
    if (ok)
        Q_EMIT attributes(values, rsCallerIdentifier);
}

// Does not ask which field was edited: the first page in tab order that has a title field supplies
// the text.
void AttributeArea::finishedEditingLabel()
{
    for (int index = 0; index < count(); ++index) {
        QFrame* const area = tabWorkingArea(index);
        if (area == nullptr)
            continue;
        if (auto* const edit = area->findChild<QLineEdit*>(TITLE_EDIT)) {
            Q_EMIT titleChanged(edit->text());
            return;
        }
    }
}

void AttributeArea::changed()
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "AttArea: changed slot called" << mbChanged);
    // Reports only the first edit after loading or saving. The flag is set before the signal goes
    // out, so an edit made by a receiver returns here at once instead of signalling again.
    if (mbChanged)
        return;
    trace(QStringLiteral("AttArea: emitting attributesChanged()"));
    mbChanged = true;
    Q_EMIT attributesChanged();
}

void AttributeArea::savedChanges()
{
    trace(QStringLiteral("AttArea: define area saved changes"));
    mbChanged = false;
}

// -- schedules -----------------------------------------------------------------------------------

void AttributeArea::processScheduleButton(QWidget* poParentWidget)
{
    if (poParentWidget == nullptr)
        return;
    if (auto* const button = poParentWidget->findChild<QPushButton*>(QStringLiteral("scheduleManagerButton")))
        connect(button, &QPushButton::clicked, this, &AttributeArea::scheduleButtonClicked, Qt::UniqueConnection);
}

// Fills the schedule combo box found under the given widget and does nothing if there is none. An
// empty name keeps the present selection; a name with no matching file falls back to the first
// item, "Anytime".
void AttributeArea::loadScheduleList(QWidget* poParent, QString rsScheduleName)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "AttArea: loading schedule list" << rsScheduleName);
    auto* const combo = poParent != nullptr ? poParent->findChild<QComboBox*>(SCHEDULE_COMBO) : nullptr;
    if (combo == nullptr)
        return;
    trace(QStringLiteral("AttArea: found schedule combo"));
    // Read before clear(), which would lose the current text.
    QString const wanted = rsScheduleName.isEmpty() ? combo->currentText() : rsScheduleName;
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "AttArea: selecting schedule" << wanted);
    combo->clear();
    combo->addItem(translated("Anytime"));
    QStringList files = scheduleFiles(uiSavesPath());
    files.sort();
    int selected = 0;
    for (int i = 0; i < files.size(); ++i) {
        // The text ends at the first dot, so "night.v2.cfg" is listed as "night".
        QString const base = files.at(i).section(QLatin1Char('.'), 0, 0);
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "AttArea: adding schedule" << base);
        combo->addItem(base);
        // Row 0 is "Anytime", so file i sits in row i + 1: with two files the second is item 2.
        // "Anytime" gets no file name, and its saved element therefore has no filename attribute.
        combo->setItemData(i + 1, files.at(i), FILE_NAME_ROLE);
        if (base == wanted)
            selected = i + 1;
    }
    combo->setCurrentIndex(selected);
}

void AttributeArea::loadSchedule()
{
    trace(QStringLiteral("AttArea: loading schedule combo box"));
    // Searches the whole area, so the first schedule combo box on any page is refilled, and its
    // current choice is kept if the file still exists.
    loadScheduleList(this, QString());
}

void AttributeArea::selectSchedule(QString rsScheduleName)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "AttArea: loading schedule list and select" << rsScheduleName);
    loadScheduleList(this, rsScheduleName);
}

void AttributeArea::scheduleButtonClicked()
{
    QString name;
    auto* const combo = findChild<QComboBox*>(SCHEDULE_COMBO);
    // Compared with the translated text because that is how the item was added. "Anytime" is no
    // schedule and is passed on as an empty name.
    if (combo != nullptr && combo->currentText() != translated("Anytime"))
        name = combo->currentText();
    Q_EMIT launchScheduleManager(name);
}

// -- the value exchange --------------------------------------------------------------------------

void AttributeArea::addUiValueElement(QDomNode& parent, QString const& name, QString const& value,
                                      QStringList const& values, QString const& type, int index,
                                      QString const& policyName, QString const& operation,
                                      QString const& operationNodeId, QString const& fileName)
{
    QDomElement element = moDocument.createElement(name);
    // Forms hold credentials: the trace names the widget and the value's length.
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Add" << name << "with value of length" << value.size());
    // A text value takes precedence and goes into an attribute; the list is written as Item
    // children only when there is no text. With both empty the element carries its type alone,
    // which reads back as an empty value.
    if (value.isEmpty()) {
        for (QString const& entry : values) {
            QDomElement item = moDocument.createElement(QStringLiteral("Item"));
            item.setAttribute(QStringLiteral("value"), entry);
            element.appendChild(item);
        }
    } else {
        element.setAttribute(QStringLiteral("value"), value);
    }
    // setUiValues chooses the kind of widget by this text, so it has to be one of the names
    // handled there.
    element.setAttribute(QStringLiteral("type"), type);
    if (!policyName.isEmpty())
        element.setAttribute(QStringLiteral("policyname"), policyName);
    if (!operation.isEmpty())
        element.setAttribute(QStringLiteral("operation"), operation);
    if (!operationNodeId.isEmpty())
        element.setAttribute(QStringLiteral("operationnodeid"), operationNodeId);
    // -1 stands for "no index" and writes no attribute.
    if (index != -1)
        element.setAttribute(QStringLiteral("index"), index);
    if (!fileName.isEmpty())
        element.setAttribute(QStringLiteral("filename"), fileName);
    parent.appendChild(element);
}

void AttributeArea::addUiValueList(QDomNode& parent, QString const& name, QString const& value,
                                   QStringList const& values, QString const& type, QWidget*, int index,
                                   QString const& fileName)
{
    // The object name becomes the tag name, so a widget without one cannot be stored and is left
    // out.
    if (parent.isNull() || name.isEmpty())
        return;
    addUiValueElement(parent, name, value, values, type, index, QString(), QString(), QString(), fileName);
}

void AttributeArea::addUiValue(QDomNode& parent, QString const& name, QString const& value, QString const& type,
                               QWidget*, int index, QString const& fileName)
{
    if (parent.isNull() || name.isEmpty())
        return;
    addUiValueElement(parent, name, value, QStringList(), type, index, QString(), QString(), QString(), fileName);
}

void AttributeArea::collectUiValues(QWidget* root, QDomElement& parent)
{
    if (root == nullptr)
        return;
    // A QDom node is a handle to shared data, so children appended to this copy appear in the
    // caller's element.
    QDomNode target = parent;
    auto const record = [&](QWidget* widget, QString const& value, QString const& type, int index = -1,
                            QString const& fileName = QString()) {
        addUiValueList(target, widget->objectName(), value, QStringList(), type, widget, index, fileName);
    };
    // One pass for each widget class, so the elements are grouped by class and do not follow the
    // layout of the form.
    for (QLineEdit* edit : root->findChildren<QLineEdit*>())
        record(edit, edit->text(), QStringLiteral("QLineEdit"));
    for (QTextEdit* edit : root->findChildren<QTextEdit*>())
        record(edit, edit->toPlainText(), QStringLiteral("QTextEdit"));
    for (QSpinBox* spin : root->findChildren<QSpinBox*>())
        record(spin, QString::number(spin->value()), QStringLiteral("QSpinBox"));
    for (QSlider* slider : root->findChildren<QSlider*>())
        record(slider, QString::number(slider->value()), QStringLiteral("QSlider"));
    for (QDateTimeEdit* edit : root->findChildren<QDateTimeEdit*>())
        record(edit, QString::number(quint64(std::max<qint64>(0, edit->dateTime().toSecsSinceEpoch()))),
               QStringLiteral("QDateTimeEdit"));
    for (QComboBox* combo : root->findChildren<QComboBox*>())
        record(combo, combo->currentText(), QStringLiteral("QComboBox"), combo->currentIndex(),
               combo->currentIndex() < 0 ? QString()
                                         : combo->itemData(combo->currentIndex(), FILE_NAME_ROLE).toString());
    for (QCheckBox* box : root->findChildren<QCheckBox*>())
        record(box, box->checkState() == Qt::Unchecked ? UNCHECKED : CHECKED, QStringLiteral("QCheckBox"));
    for (QRadioButton* radio : root->findChildren<QRadioButton*>())
        record(radio, radio->isChecked() ? CHECKED : UNCHECKED, QStringLiteral("QRadioButton"));
    for (QListWidget* list : root->findChildren<QListWidget*>()) {
        QStringList rows;
        for (int row = 0; row < list->count(); ++row)
            rows.append(list->item(row)->text());
        // The value stays empty so that the rows are written as Item children.
        addUiValueList(target, list->objectName(), QString(), rows, QStringLiteral("List"), list, -1, QString());
    }
}

// Goes through the stored elements, not the widgets. An element takes effect only if a widget has
// both its name and its type, and a widget without an element is neither changed nor tracked. Each
// value is set before its signal is connected, so setting it does not count as an edit.
void AttributeArea::setUiValues(QWidget* root, QDomElement values, bool trackChanges)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "AttArea: got" << values.childNodes().count() << "ui values");
    if (root == nullptr)
        return;
    for (QDomNode child = values.firstChild(); !child.isNull(); child = child.nextSibling()) {
        QDomElement const element = child.toElement();
        QString const name = element.tagName();
        QString const value = element.attribute(QStringLiteral("value"));
        QString const type = element.attribute(QStringLiteral("type"));
        // A missing attribute reads as 0, so only an explicit -1 clears a combo box by its index.
        int const index = element.attribute(QStringLiteral("index")).toInt();
        QTRACE(Quarn::eTraceApplication, TraceDebug,
               << "AttArea: sName" << name << "sValue of length" << value.size() << "sType" << type);
        if (type == QStringLiteral("QLineEdit") && name != SPIN_BOX_LINE_EDIT) {
            if (auto* const edit = root->findChild<QLineEdit*>(name)) {
                edit->setText(value);
                if (trackChanges)
                    connect(edit, &QLineEdit::textChanged, this, &AttributeArea::changed);
            }
        } else if (type == QStringLiteral("QTextEdit")) {
            if (auto* const edit = root->findChild<QTextEdit*>(name)) {
                edit->setText(value);
                if (trackChanges)
                    connect(edit, &QTextEdit::textChanged, this, &AttributeArea::changed);
            }
        } else if (type == QStringLiteral("QSpinBox")) {
            if (auto* const spin = root->findChild<QSpinBox*>(name)) {
                spin->setValue(value.toInt());
                if (trackChanges)
                    connect(spin, &QSpinBox::textChanged, this, &AttributeArea::changed);
            }
        } else if (type == QStringLiteral("QSlider")) {
            if (auto* const slider = root->findChild<QSlider*>(name))
                slider->setValue(value.toInt());
        } else if (type == QStringLiteral("QDateTimeEdit")) {
            if (auto* const edit = root->findChild<QDateTimeEdit*>(name)) {
                edit->setDateTime(QDateTime::fromSecsSinceEpoch(qint64(value.toUInt())));
                if (trackChanges)
                    connect(edit, &QDateTimeEdit::dateTimeChanged, this, &AttributeArea::changed);
            }
        } else if (type == QStringLiteral("QComboBox")) {
            if (auto* const combo = root->findChild<QComboBox*>(name)) {
                // The stored row is only tested for -1; the selection goes by exact text. A
                // schedule saved in row 2 is found again in row 3 after another file is added, and
                // a text no longer in the list leaves nothing selected.
                combo->setCurrentIndex(index == -1 ? -1
                                                   : combo->findText(value, Qt::MatchExactly | Qt::MatchCaseSensitive));
                if (trackChanges)
                    connect(combo, &QComboBox::currentIndexChanged, this, &AttributeArea::changed);
            }
        } else if (type == QStringLiteral("QCheckBox")) {
            if (auto* const box = root->findChild<QCheckBox*>(name)) {
                // Anything but "Unchecked" ticks the box, a missing value included. Radio buttons
                // below follow the same rule.
                box->setCheckState(value == UNCHECKED ? Qt::Unchecked : Qt::Checked);
                if (trackChanges) {
                    connect(box, &QCheckBox::stateChanged, this, &AttributeArea::changed);
                    connect(box, &QCheckBox::clicked, this, &AttributeArea::checkboxClicked);
                }
            }
        } else if (type == QStringLiteral("QRadioButton")) {
            if (auto* const radio = root->findChild<QRadioButton*>(name)) {
                radio->setChecked(value != UNCHECKED);
                if (trackChanges)
                    connect(radio, &QRadioButton::clicked, this, &AttributeArea::changed);
            }
        } else if (type == QStringLiteral("List")) {
            if (auto* const list = root->findChild<QListWidget*>(name)) {
                // Rows are added in stored order after any the widget already has.
                QDomNodeList const items = element.elementsByTagName(QStringLiteral("Item"));
                for (int i = 0; i < items.count(); ++i)
                    list->addItem(items.at(i).toElement().attribute(QStringLiteral("value")));
                if (trackChanges)
                    connect(list, &QListWidget::itemChanged, this, &AttributeArea::changed);
            }
        } else if (name != SPIN_BOX_LINE_EDIT) {
            // Reached by types without a branch above. The inner line edits of spin boxes are
            // excepted, so they do not fill the trace.
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "AttArea: failed to set attribute - unknown type");
        }
    }
    trace(QStringLiteral("AttArea: finished setValues"));
}
