/*
 * Turns what the user entered into one notification condition, a nest of XmlLists, and delivers
 * it. The constructor builds the query rows, the match buttons and a check box for each usable
 * handler definition; an opener may then fill these through the setters. addCriteria collects
 * rows, match behaviour and ticked methods, then either emits the condition or writes it to the
 * conditions file and asks for a reload. The dialog is accepted only once that delivery has gone
 * through, so a failure leaves the input on screen.
 */
#include "ui/addnotification.h"

#include "ui/consolebox.h"
#include "ui/guisettings.h"
#include "ui/nodegroupmodel.h"
#include "ui/nodemodel.h"
#include "ui/querybuilderwidget.h"
#include "ui/querytermwidget.h"
#include "ui/uipaths.h"

#include "baselibrary/config.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/trace.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

using Quarn::XmlList;

namespace {

QString const LOG_KEEPER = QStringLiteral("LogKeeper");
QString const RELOAD_MESSAGE = QStringLiteral("LogKeeperChangeNotificationCriteria");

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

// The text form of a row's value for data types that store text: the parts of
// a text split at ";" joined again, the first datum of a value name that
// stands for several.
QString valueText(QVariant const& value, int dataType)
{
    if (value.typeId() != QMetaType::QStringList)
        return value.toString();
    QStringList const parts = value.toStringList();
    if (dataType == eDataTypeValueList || dataType == eDataTypeOrderedValueList) {
        if (parts.size() > 1)
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Value with several data written as its first"
                                                          << parts.join(QLatin1Char(',')));
        // value(0) gives an empty text for an empty list instead of failing; createCriterionXml
        // then stores "*".
        return parts.value(0);
    }
    return parts.join(QLatin1Char(';'));
}

} // namespace

namespace NotificationFile {

QString path()
{
    return notificationSavesPath() + QStringLiteral("/notification.cfg");
}

void sendReload()
{
    // Flushed at once: the console may sit idle long after a save.
    Quarn::Msg(Quarn::MsgAddress(LOG_KEEPER, QString()), RELOAD_MESSAGE, emptyList()).send(true);
}

} // namespace NotificationFile

// The widgets are created without a parent and get their owner when they are added to the layouts
// below.
AddNotification::AddNotification(QString const& fieldsFile, QWidget* parent, bool bEmitting)
    : QDialog(parent), mpoContentFrame(new QFrame), mpoMatchBox(new QGroupBox(tr("Match Behaviour"))),
      mpoMethodsBox(new QGroupBox(tr("Notification Method"))), mpoIgnoreButton(new QRadioButton(tr("Ignore"))),
      mpoNotifyButton(new QRadioButton(tr("Notify"))), mpoIgnoreFurtherBox(new QCheckBox(tr("Ignore further matches"))),
      mpoAddButton(new QPushButton(tr("Add"))), mpoCancelButton(new QPushButton(tr("Cancel"))),
      mpoQueryBuilder(new QueryBuilderWidget(4, Quarn::FixedPath::config() +
                                                    QStringLiteral("/notificationfieldgroups.cfg"))),
      mbEditMode(false), mbEmitting(bEmitting)
{
    setWindowTitle(tr("Add Notification Condition"));
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Adding notifcation config:" << fieldsFile);

    // The query builder and setTerms share this one object, so a field id that setTerms looks up
    // means the same field in the builder.
    mpoFieldData = LogFieldDataPtr(new LogFieldData(fieldsFile));
    mpoQueryBuilder->setNodeModel(GuiSettings::sharedNodeModel());
    mpoQueryBuilder->setNodeGroupModel(GuiSettings::sharedNodeGroupModel());
    mpoQueryBuilder->setFieldData(mpoFieldData);
    mpoQueryBuilder->addBlankTerm();

    // clicked comes from the user alone; setChecked does not emit it. Code that sets these buttons
    // therefore has to call onIgnoreChange itself, as the constructor and setMatchBehaviour do.
    connect(mpoIgnoreButton, &QRadioButton::clicked, this, &AddNotification::onIgnoreChange);
    connect(mpoNotifyButton, &QRadioButton::clicked, this, &AddNotification::onIgnoreChange);
    connect(mpoAddButton, &QPushButton::clicked, this, &AddNotification::addCriteria);
    connect(mpoCancelButton, &QPushButton::clicked, this, &AddNotification::reject);

    auto* const matchLayout = new QGridLayout(mpoMatchBox);
    matchLayout->addWidget(mpoNotifyButton, 0, 0);
    matchLayout->addWidget(mpoIgnoreButton, 0, 1);
    matchLayout->addWidget(mpoIgnoreFurtherBox, 1, 0, 1, 2);
    matchLayout->setColumnStretch(1, 1);
    matchLayout->setRowStretch(3, 1);

    auto* const methodsLayout = new QVBoxLayout(mpoMethodsBox);
    QDir const handlers(notificationConfigPath());
    QStringList files = handlers.entryList({QStringLiteral("*.cfg")}, QDir::Files);
    // This order fixes the order of the check boxes and of the handlers in the stored condition.
    // It compares character codes, so capitals come before small letters.
    std::sort(files.begin(), files.end());
    for (QString const& file : files) {
        Quarn::Config definition;
        // A definition that does not load, or has no handler name, gets no check box and does not
        // stop the others.
        if (!definition.load(handlers.filePath(file), QString()))
            continue;
        QString name;
        if (!definition.get(name, QStringLiteral("HandlerName")) || name.isEmpty())
            continue;
        bool bDefault = false;
        definition.get(bDefault, QStringLiteral("Default"));
        QByteArray const key = name.toUtf8();
        auto* const box = new QCheckBox(QCoreApplication::translate("AddNotification", key.constData()));
        box->setChecked(bDefault);
        methodsLayout->addWidget(box);
        // setMethods finds the box again by this object name, so both places must encode the name
        // in the same way.
        QString encoded = name;
        encodeSpecialCharacters(encoded);
        box->setObjectName(encoded);
        // entryList returns bare file names, so the condition later stores the name without its
        // folder.
        mtMethodFiles.insert(box, file);
        mtMethodNames.insert(box, name);
        mtMethodOrder.append(box);
    }
    methodsLayout->addStretch();

    mpoContentFrame->setFrameShape(QFrame::NoFrame);
    auto* const contentLayout = new QGridLayout(mpoContentFrame);
    contentLayout->addWidget(mpoQueryBuilder, 0, 0, 1, 4);
    contentLayout->addWidget(mpoMatchBox, 1, 0, 1, 2);
    contentLayout->addWidget(mpoMethodsBox, 1, 2, 1, 2);
    contentLayout->setColumnStretch(2, 1);
    contentLayout->setRowStretch(0, 1);

    auto* const layout = new QGridLayout(this);
    layout->addWidget(mpoContentFrame, 0, 0, 1, 3);
    layout->addWidget(mpoAddButton, 1, 1);
    layout->addWidget(mpoCancelButton, 1, 2);
    layout->setColumnStretch(0, 1);

    // setChecked does not run the slot, so it is called by hand to bring the enabled states in
    // line with the first choice.
    mpoNotifyButton->setChecked(true);
    onIgnoreChange();
    resize(600, 200);
}

AddNotification::~AddNotification() = default;

// Ignore ticks and locks "Ignore further matches" and disables the methods, whose ticks stay as
// they were. Notify only unlocks: a tick that Ignore has set remains until somebody clears it.
void AddNotification::onIgnoreChange()
{
    if (mpoIgnoreButton->isChecked()) {
        mpoIgnoreFurtherBox->setEnabled(false);
        mpoIgnoreFurtherBox->setChecked(true);
        mpoMethodsBox->setEnabled(false);
    } else if (mpoNotifyButton->isChecked()) {
        mpoMethodsBox->setEnabled(true);
        mpoIgnoreFurtherBox->setEnabled(true);
    }
}

// The radio buttons share a parent and exclude each other, so ticking one clears the other.
// onIgnoreChange runs last and has the final word: (false, false) still ends with "Ignore further
// matches" ticked.
void AddNotification::setMatchBehaviour(bool bNotify, bool bIgnoreFurther)
{
    if (bNotify)
        mpoNotifyButton->setChecked(true);
    else
        mpoIgnoreButton->setChecked(true);
    mpoIgnoreFurtherBox->setChecked(bIgnoreFurther);
    onIgnoreChange();
}

// Looks at the first text of each pair only, the untranslated handler name. The defaults set by
// the constructor are cleared first, so an empty list leaves no method ticked, and a name without
// a check box is passed over.
void AddNotification::setMethods(QList<QPair<QString, QString>> const& methods)
{
    for (QCheckBox* box : mtMethodOrder)
        box->setChecked(false);
    for (auto const& method : methods) {
        QString encoded = method.first;
        encodeSpecialCharacters(encoded);
        if (auto* const box = findChild<QCheckBox*>(encoded))
            box->setChecked(true);
    }
}

// addCriteria reports the opposite of this flag as bAdd, which is how the opener tells a new
// condition from a changed one.
void AddNotification::setEditMode(bool bEditMode)
{
    mbEditMode = bEditMode;
    mpoAddButton->setText(bEditMode ? tr("Save") : tr("Add"));
    setWindowTitle(bEditMode ? tr("Edit Notification Condition") : tr("Add Notification Condition"));
}

void AddNotification::setTerms(QList<QueryTerm> const& terms)
{
    // Without terms the blank row added by the constructor stays in place.
    if (terms.isEmpty())
        return;
    mpoQueryBuilder->clear();
    for (QueryTerm const& term : terms) {
        int const id = mpoFieldData->fieldId(term.luceneName);
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Adding field" << term.luceneName << "index =" << id);
        // A field that the fields file does not know is skipped. If that is true of all the terms,
        // nothing is added after the clear.
        if (id == -1)
            continue;
        // A term that carries no comparator takes the default of its field.
        QueryComparatorE const comparator =
            term.comparator != eComparatorNone ? term.comparator
                                               : static_cast<QueryComparatorE>(mpoFieldData->defaultComparator(id));
        mpoQueryBuilder->addTerm(id, comparator, term.value);
    }
}

// Expects a complete row; addCriteria filters out the others. Any type the switch does not handle
// is stored with an empty value.
XmlListO AddNotification::createCriterionXml(QueryTermWidget const* row) const
{
    XmlList criterion = emptyList();
    criterion.set(QStringLiteral("CriteriaName"), row->luceneName(), XmlList::eSetModify);
    int const type = row->dataType();
    QString value;
    switch (type) {
    case eDataTypeDate:
        // Dates are stored as seconds since 1970 in UTC, so midnight UTC on 2 January 1970 becomes
        // "86400".
        value = QString::number(row->inputData().toDateTime().toSecsSinceEpoch());
        break;
    case eDataTypeString:
    case eDataTypePath:
    case eDataTypeMachine:
    case eDataTypeSize:
    case eDataTypeNumber:
    case eDataTypeValueList:
    case eDataTypeText:
    case eDataTypeOrderedValueList:
        value = valueText(row->inputData(), type);
        if (value.isEmpty())
            value = QStringLiteral("*");
        break;
    default:
        break;
    }
    criterion.set(QStringLiteral("CriteriaValue"), value, XmlList::eSetModify);
    // Type and comparator are saved as plain numbers. Renumbering either enum would change the
    // meaning of conditions already in the file.
    criterion.set(QStringLiteral("CriteriaDataType"), static_cast<unsigned int>(type), XmlList::eSetModify);
    criterion.set(QStringLiteral("CriteriaComparator"), static_cast<unsigned int>(row->comparator()),
                  XmlList::eSetModify);
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Created notification xml" << criterion.isValid());
    return criterion;
}

void AddNotification::addCriteria()
{
    // Only the first row must be complete. Later incomplete rows are dropped without a message: of
    // three rows with the second unfinished, two are stored. The count is tested first so that
    // term(0) is not asked of an empty builder.
    if (mpoQueryBuilder->termCount() == 0 || !mpoQueryBuilder->term(0)->isComplete()) {
        criticalBox(this, tr("Error"), tr("There is an invalid field"));
        return;
    }
    XmlList condition = emptyList();
    XmlList criteria = emptyList();
    // Keys that can repeat (Criteria, Handler, Notification) are set with eSetCreate, single ones
    // with eSetModify.
    for (int i = 0; i < mpoQueryBuilder->termCount(); ++i) {
        QueryTermWidget const* const row = mpoQueryBuilder->term(i);
        if (row->isComplete())
            criteria.set(QStringLiteral("Criteria"), createCriterionXml(row), XmlList::eSetCreate);
    }
    condition.set(QStringLiteral("CriteriaList"), criteria, XmlList::eSetModify);
    XmlList action = emptyList();
    action.set(QStringLiteral("Notigy"), mpoNotifyButton->isChecked(), XmlList::eSetModify);
    action.set(QStringLiteral("Ignore"), mpoIgnoreButton->isChecked(), XmlList::eSetModify);
    action.set(QStringLiteral("IgnoreFurther"), mpoIgnoreFurtherBox->isChecked(), XmlList::eSetModify);
    condition.set(QStringLiteral("Action"), action, XmlList::eSetModify);
    XmlList handlers = emptyList();
    for (QCheckBox* box : mtMethodOrder) {
        if (!box->isChecked() || !mtMethodFiles.contains(box))
            continue;
        XmlList handler = emptyList();
        handler.set(QStringLiteral("HandlerName"), mtMethodNames.value(box), XmlList::eSetModify);
        handler.set(QStringLiteral("HandlerFileName"), mtMethodFiles.value(box), XmlList::eSetModify);
        handlers.set(QStringLiteral("Handler"), handler, XmlList::eSetCreate);
    }
    condition.set(QStringLiteral("HandlerList"), handlers, XmlList::eSetModify);

    if (mbEmitting) {
        // In this mode the file is not touched and no reload is sent; both are left to the
        // receiver.
        Q_EMIT editedCriteriaXml(condition, !mbEditMode);
    } else {
        // A file that does not parse is left as it is, and nothing is added.
        Quarn::Config file(NotificationFile::path(), QString());
        bool saved = file.isValid();
        if (saved) {
            file.set(QStringLiteral("Notification"), condition, XmlList::eSetCreate);
            saved = file.save();
        }
        // A condition that did not reach the file stays in the open dialog,
        // and the log keeper keeps the list it has.
        if (!saved) {
            criticalBox(this, tr("Error"), tr("Failed to save notification conditions"));
            return;
        }
        // Sent after the save, since the reload reads the file and would otherwise find the old
        // list.
        NotificationFile::sendReload();
    }
    accept();
}
