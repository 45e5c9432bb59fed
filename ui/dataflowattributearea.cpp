#include "ui/dataflowattributearea.h"

#include "ui/definitionfiles.h"
#include "ui/displaycheckbox.h"
#include "ui/policycheckbox.h"
#include "ui/workspacegraph.h"

#include "baselibrary/trace.h"

#include <QBoxLayout>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QScrollArea>
#include <QTabBar>
#include <QVBoxLayout>

namespace {

QString const STORE = QStringLiteral("Store");
QString const MIRROR_TO_MIRROR_DATA = QStringLiteral("MirrorToMirrorData");
QString const POLICIES_GROUP_BOX = QStringLiteral("PoliciesGroupBox");
QString const WORKING_AREA = QStringLiteral("AttributePane");

QString doubledAmpersands(QString text)
{
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QString encoded(QString text)
{
    encodeSpecialCharacters(text);
    return text;
}

QString withoutSpacesDotsColons(QString text)
{
    removeSpacesDotsColons(text);
    return text;
}

// The vertical layout the policy boxes go into: the container's own when
// its form gave it one, a new one otherwise.
QBoxLayout* boxLayoutOf(QWidget* container)
{
    if (auto* const own = qobject_cast<QBoxLayout*>(container->layout()))
        return own;
    delete container->layout();
    return new QVBoxLayout(container);
}

bool parseDefinition(QString const& path, QDomElement& definition)
{
    QFile file(path);
    QDomDocument document;
    if (!file.open(QIODevice::ReadOnly) || !document.setContent(&file))
        return false;
    definition = document.documentElement().firstChildElement();
    return !definition.isNull();
}

} // namespace

DataFlowAttributeArea::DataFlowAttributeArea(MenuActionsList const& menus, QWidget* parent)
    : AttributeArea(menus, parent)
{
    mpoMirrorTabMenu = new QMenu(this);
    mpoMirrorSpaceMenu = new QMenu(this);
    mpoRepoTabMenu = new QMenu(this);
    mpoRepoSpaceMenu = new QMenu(this);
    struct MenuName {
        QMenu* mpoMenu;
        char const* mpcName;
    };
    for (MenuName const& entry : {MenuName{mpoMirrorTabMenu, "mirror_tab_att_menu"},
                                  MenuName{mpoMirrorSpaceMenu, "mirror_space_att_menu"},
                                  MenuName{mpoRepoTabMenu, "repo_tab_att_menu"},
                                  MenuName{mpoRepoSpaceMenu, "repo_space_att_menu"}}) {
        QHash<QString, QAction*> const actions =
            addMenuActions(entry.mpoMenu, findMenuActions(QLatin1String(entry.mpcName), menus));
        for (auto it = actions.constBegin(); it != actions.constEnd(); ++it)
            mtMenuActions.insert(it.key(), it.value());
    }
    QPixmap const mark(imagesPath() + QStringLiteral("/haschecked.png"));
    if (!mark.isNull())
        moHasCheckedIcon = QIcon(mark.scaled(16, 16, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

// -- definitions ------------------------------------------------------------------------------

QMap<QString, DataFlowAttributeArea::StoreEntry>* DataFlowAttributeArea::mapFor(QString const& fileName)
{
    if (fileName.endsWith(QLatin1String(".sto")))
        return &mtStores;
    if (fileName.endsWith(QLatin1String(".des")))
        return &mtDestinations;
    if (fileName.endsWith(QLatin1String(".for")))
        return &mtForeigners;
    return nullptr;
}

void DataFlowAttributeArea::loadStoreList(QStringList const& pendingDeletes, QStringList const& pendingSaves)
{
    QString const saves = uiSavesPath() + QLatin1Char('/');
    QStringList const files = destinationFiles(uiSavesPath());
    mtStores.clear();
    mtDestinations.clear();
    mtForeigners.clear();
    auto const insert = [this](QString const& fileName, QString const& path) {
        QDomElement definition;
        QMap<QString, StoreEntry>* const map = mapFor(fileName);
        if (map == nullptr || !parseDefinition(path, definition))
            return;
        QString const name = definition.attribute(QStringLiteral("name"));
        if (!name.isEmpty())
            map->insert(fileName, StoreEntry{name, definition});
    };
    for (QString const& file : files) {
        if (pendingDeletes.contains(file)) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "AttArea: store pending delete, do not show" << file);
            continue;
        }
        insert(file, saves + file);
    }
    for (QString const& file : pendingSaves) {
        if (QFileInfo::exists(saves + file + QStringLiteral(".tmp")))
            insert(file, saves + file + QStringLiteral(".tmp"));
    }
}

void DataFlowAttributeArea::addedStore(QString const& name, QString const& fileName, QDomElement const& values)
{
    QMap<QString, StoreEntry>* const map = mapFor(fileName);
    if (map == nullptr)
        return;
    map->insert(fileName, StoreEntry{name, values});
    msSelectedStore = fileName;
    changed();
}

void DataFlowAttributeArea::deleteStore(QString rsStoreName)
{
    if (QMap<QString, StoreEntry>* const map = mapFor(rsStoreName))
        map->remove(rsStoreName);
    msSelectedStore.clear();
}

QString DataFlowAttributeArea::currentTabFileName() const
{
    return tabData(currentIndex(), FILE_ROLE).toString();
}

bool DataFlowAttributeArea::confirmDelete()
{
    return QMessageBox::question(this, tr("Delete"), tr("Are you sure you want to delete this destination?"),
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

bool DataFlowAttributeArea::deleteCurrentStore(QString const& nodeUsingStore)
{
    QString const file = currentTabFileName();
    if (file.isEmpty())
        return false;
    if (!nodeUsingStore.isEmpty()) {
        QString const shown = nodeUsingStore.section(QLatin1Char('@'), 0, 0);
        QMessageBox::critical(this, tr("Delete"), tr("Unable to delete store. This store is in use by node %1").arg(shown));
        return false;
    }
    QString const distributed = distributedPath() + QStringLiteral("/dataflow.dfl");
    if (QFileInfo::exists(distributed)) {
        WorkspaceGraph scratch;
        QString user;
        if (scratch.load(distributed) && scratch.isStoreInUse(file, user)) {
            QMessageBox::critical(this, tr("Delete"),
                                  tr("Unable to delete store. This store is in use  by the distributed data flow"));
            return false;
        }
    }
    if (!confirmDelete())
        return false;
    deleteStore(file);
    return true;
}

void DataFlowAttributeArea::editCurrentTab()
{
    QString const file = currentTabFileName();
    if (file.isEmpty())
        return;
    QString const saves = uiSavesPath() + QLatin1Char('/');
    if (QFileInfo::exists(saves + file + QStringLiteral(".tmp")))
        Q_EMIT editAttributeTab(file + QStringLiteral(".tmp"));
    else if (QFileInfo::exists(saves + file))
        Q_EMIT editAttributeTab(file);
}

// -- pages ------------------------------------------------------------------------------------

void DataFlowAttributeArea::load(QDomElement oNode, PolicyOperationTable oPolicyList, PolicyOperationTable oAllPolicies,
                                 QStringList oCompatibleOps, QStringList oPoliciesAssignedElseWhere, QString rsType)
{
    load(oNode, oPolicyList, oAllPolicies, oCompatibleOps, oPoliciesAssignedElseWhere, rsType, QString());
}

void DataFlowAttributeArea::load(QDomElement oNode, PolicyOperationTable oPolicyList, PolicyOperationTable oAllPolicies,
                                 QStringList oCompatibleOps, QStringList oPoliciesAssignedElseWhere, QString rsType,
                                 QString rsTabTitle)
{
    Q_UNUSED(oCompatibleOps);
    QDomElement const details = oNode.firstChildElement(QStringLiteral("DetailsScreen"));
    QString const uiFile = details.attribute(QStringLiteral("filename"));
    msType = rsType;
    moPolicyList = oPolicyList;
    miFirstCheckedPage = -1;
    deleteOldWidgets();
    mtPolicyOpDetails.clear();
    if (uiFile.isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to open ui file");
        return;
    }
    if (!QFileInfo(uiFile).isReadable())
        return;
    moUiValues = details.firstChildElement(QStringLiteral("UiValues"));
    QString const extended =
        details.firstChildElement(QStringLiteral("ExtendedScreen")).attribute(QStringLiteral("filename"));

    auto const screenPage = [&](auto const& layOut) {
        QWidget* const screen = loadConsoleForm(uiFile);
        if (screen == nullptr) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "AttArea: failed to load attribute screen" << uiFile);
            return;
        }
        int const index = addTab(tr(rsTabTitle.toUtf8().constData()), QString(), QString(), false, false, false,
                                 QString());
        setTabData(index, rsTabTitle, Qt::UserRole);
        layOut(index, screen);
        finishPage(index, screen);
    };

    if (isSourceNodeType(rsType)) {
        screenPage([&](int, QWidget* screen) { loadSourcePolicies(screen, oAllPolicies, oPoliciesAssignedElseWhere); });
    } else if (rsType == QLatin1String("DataMover")) {
        screenPage([&](int, QWidget* screen) {
            loadMoverPolicies(screen, oPolicyList);
            connectTitleEdit(screen);
        });
    } else if (rsType == QLatin1String("MirrorDestination") || rsType == QLatin1String("RepositoryDestination")) {
        QMap<QString, StoreEntry> const entries =
            rsType == QLatin1String("MirrorDestination") ? mtDestinations : mtStores;
        int selected = -1;
        for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
            int const index = addTab(it.value().msName, QString(), QString(), false, false, false, QString());
            setTabData(index, it.key(), FILE_ROLE);
            setTabData(index, STORE, Qt::UserRole);
            loadDestinationTab(index, uiFile, extended, it.value().moDefinition);
            if (it.key() == msSelectedStore)
                selected = index;
        }
        if (selected != -1)
            setCurrentTab(selected);
        else if (miFirstCheckedPage != -1)
            setCurrentTab(miFirstCheckedPage);
    } else if (rsType == QLatin1String("ForeignDestination")) {
        QString const name = oNode.attribute(QStringLiteral("name"));
        QString const definition = oNode.firstChildElement(QStringLiteral("Details"))
                                       .attribute(QStringLiteral("filename"))
                                       .section(QLatin1Char('/'), -1);
        int const index = addTab(name, QString(), QString(), false, false, false, QString());
        setTabData(index, definition, FILE_ROLE);
        setTabData(index, STORE, Qt::UserRole);
        if (mtForeigners.contains(definition))
            loadDestinationTab(index, uiFile, extended, mtForeigners.value(definition).moDefinition);
        setCurrentTab(index);
    } else if (rsType == QLatin1String("MirrorToMirror")) {
        screenPage([&](int, QWidget* screen) { loadDestinationPolicies(screen, oAllPolicies, extended); });
    }
    if (mbReadOnly)
        disableAllPages();
}

void DataFlowAttributeArea::finishPage(int index, QWidget* screen)
{
    screen->setObjectName(QStringLiteral("DynamicWidget"));
    QFrame* const area = tabWorkingArea(index);
    if (area == nullptr)
        return;
    area->setObjectName(WORKING_AREA);
    auto* const scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setWidget(screen);
    auto* const layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll);
    delete area->layout();
    area->setLayout(layout);
    screen->setEnabled(true);
    setUiValues(index);
}

void DataFlowAttributeArea::loadDestinationTab(int iIndex, QString rsUiFileName, QString rsAttUiFileName,
                                               QDomElement oAttValues)
{
    QWidget* const screen = loadConsoleForm(rsUiFileName);
    if (screen == nullptr) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "AttArea: failed to load attribute screen" << rsUiFileName);
        return;
    }
    auto* const preview = screen->findChild<QGroupBox*>(QStringLiteral("previewGroupBox"));
    if (preview == nullptr) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "AttArea: not found preview group box");
    } else if (!rsAttUiFileName.isEmpty()) {
        QString const file = QFileInfo::exists(rsAttUiFileName + QStringLiteral(".tmp"))
                                 ? rsAttUiFileName + QStringLiteral(".tmp")
                                 : rsAttUiFileName;
        if (QFileInfo(file).isReadable()) {
            QWidget* const form = loadConsoleForm(file);
            if (form == nullptr) {
                QTRACE(Quarn::eTraceApplication, TraceAlways, << "AttArea: failed to load destination preview" << file);
            } else {
                QBoxLayout* const layout = boxLayoutOf(preview);
                layout->setContentsMargins(0, 0, 0, 0);
                layout->setSpacing(0);
                layout->addWidget(form);
                layout->addStretch();
                form->setEnabled(false);
                AttributeArea::setUiValues(form, oAttValues, false);
                // The preview shows the definition; the node's own values
                // neither fill nor collect it.
                for (QWidget* widget : form->findChildren<QWidget*>())
                    widget->setObjectName(QString());
                form->setObjectName(QString());
            }
        }
    }
    loadDestinationPolicies(screen, moPolicyList, QString());
    finishPage(iIndex, screen);
}

void DataFlowAttributeArea::setUiValues(int iIndex)
{
    QFrame* const area = tabWorkingArea(iIndex);
    if (area == nullptr)
        return;
    QString const tag = withoutSpacesDotsColons(tabData(iIndex, Qt::UserRole).toString());
    QDomElement values;
    if (tag == STORE) {
        QString const file = tabData(iIndex, FILE_ROLE).toString();
        for (QDomElement e = moUiValues.firstChildElement(STORE); !e.isNull(); e = e.nextSiblingElement(STORE)) {
            if (e.attribute(QStringLiteral("filename")) == file) {
                values = e;
                break;
            }
        }
    } else if (tag == MIRROR_TO_MIRROR_DATA) {
        QString const policy = tabData(iIndex, POLICY_ROLE).toString();
        QString const operation = tabData(iIndex, OPERATION_NODE_ROLE).toString();
        for (QDomElement e = moUiValues.firstChildElement(MIRROR_TO_MIRROR_DATA); !e.isNull();
             e = e.nextSiblingElement(MIRROR_TO_MIRROR_DATA)) {
            if (e.attribute(QStringLiteral("policyname")) == policy &&
                e.attribute(QStringLiteral("operationnodeid")) == operation) {
                values = e;
                break;
            }
        }
    } else if (!tag.isEmpty()) {
        values = moUiValues.firstChildElement(tag);
    }
    AttributeArea::setUiValues(area, values, true);
}

QDomElement DataFlowAttributeArea::makeTabElement(int iIndex)
{
    QDomElement element =
        moDocument.createElement(withoutSpacesDotsColons(tabData(iIndex, Qt::UserRole).toString()));
    element.setAttribute(QStringLiteral("filename"), tabData(iIndex, FILE_ROLE).toString());
    element.setAttribute(QStringLiteral("name"), tabText(iIndex));
    element.setAttribute(QStringLiteral("policyname"), tabData(iIndex, POLICY_ROLE).toString());
    element.setAttribute(QStringLiteral("operationnodeid"), tabData(iIndex, OPERATION_NODE_ROLE).toString());
    return element;
}

void DataFlowAttributeArea::checkboxClicked(bool bChecked)
{
    if (bChecked)
        msSelectedStore = currentTabFileName();
    else
        msSelectedStore.clear();
}

void DataFlowAttributeArea::runMenu(QMenu* menu, QPoint const& globalPoint)
{
    menu->exec(globalPoint);
}

void DataFlowAttributeArea::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::RightButton)
        return;
    QPoint const onBar = tabBar()->mapFrom(this, event->position().toPoint());
    int const tab = tabAt(onBar);
    QPoint const global = event->globalPosition().toPoint();
    if (tab < 0) {
        if (count() == 0)
            return;
        QString const first = tabData(0, FILE_ROLE).toString();
        if (first.endsWith(QLatin1String(".sto")))
            runMenu(mpoRepoSpaceMenu, global);
        else if (first.endsWith(QLatin1String(".des")))
            runMenu(mpoMirrorSpaceMenu, global);
        return;
    }
    QString const file = tabData(tab, FILE_ROLE).toString();
    QMenu* menu = nullptr;
    QString defaultName;
    if (file.endsWith(QLatin1String(".sto")) && mtStores.contains(file)) {
        menu = mpoRepoTabMenu;
        defaultName = tr("Default Repository Store");
    } else if (file.endsWith(QLatin1String(".des")) && mtDestinations.contains(file)) {
        menu = mpoMirrorTabMenu;
        defaultName = tr("Default Mirror Destination");
    } else {
        return;
    }
    setCurrentTab(tab);
    // A read-only view deletes nothing, whatever the tab.
    if (QAction* const remove = mtMenuActions.value(tr("Delete")))
        remove->setEnabled(!mbReadOnly && tabText(tab) != defaultName);
    runMenu(menu, global);
}

void DataFlowAttributeArea::leaveEvent(QEvent* event)
{
    clearPolicyDetails();
    AttributeArea::leaveEvent(event);
}

// -- policy and operation boxes ---------------------------------------------------------------

void DataFlowAttributeArea::addPolicyOpDetails(QObject* widget, QString const& policyName, QString const& operation,
                                               QString const& operationNodeId, QString const& key)
{
    auto details = boost::shared_ptr<PolicyOpDetails>(new PolicyOpDetails{policyName, operation, operationNodeId, key});
    mtPolicyOpDetails.insert(widget, details);
}

void DataFlowAttributeArea::setPolicyDescriptions(QHash<QString, QString> const& descriptions)
{
    mtPolicyDescriptions = descriptions;
}

void DataFlowAttributeArea::loadSourcePolicies(QWidget* screen, PolicyOperationTable const& policies,
                                               QStringList const& elsewhere)
{
    if (auto* const container = screen->findChild<QWidget*>(POLICIES_GROUP_BOX))
        loadPolicyList(policies, container, false);
    addPoliciesElsewhereTab(elsewhere);
}

void DataFlowAttributeArea::loadMoverPolicies(QWidget* screen, PolicyOperationTable const& policies)
{
    if (auto* const container = screen->findChild<QWidget*>(POLICIES_GROUP_BOX))
        loadPolicyList(policies, container, true);
}

void DataFlowAttributeArea::loadPolicyList(PolicyOperationTable const& policies, QWidget* container,
                                           bool initiallyChecked)
{
    QBoxLayout* const layout = boxLayoutOf(container);
    QStringList names = policies.policies();
    names.sort();
    if (names.isEmpty())
        layout->addWidget(new QLabel(tr("No Policies Available")));
    for (QString const& name : std::as_const(names)) {
        auto* const box = new PolicyCheckBox(doubledAmpersands(name), name, QString());
        addPolicyOpDetails(box, name, QString(), QString(), QString());
        box->setObjectName(QStringLiteral("PolicyCheckBox") + encoded(name));
        box->setChecked(initiallyChecked);
        connect(box, &QCheckBox::clicked, this, &DataFlowAttributeArea::changed);
        connect(box, &QCheckBox::clicked, this, &DataFlowAttributeArea::policyAssignmentChanged);
        connect(box, &PolicyCheckBox::mouseEntered, this, &DataFlowAttributeArea::displayPolicyDetails);
        layout->addWidget(box);
    }
    layout->addStretch();
}

void DataFlowAttributeArea::loadDestinationPolicies(QWidget* screen, PolicyOperationTable const& policies,
                                                    QString const& operationScreen)
{
    auto* const container = screen->findChild<QWidget*>(POLICIES_GROUP_BOX);
    if (container == nullptr)
        return;
    QBoxLayout* const layout = boxLayoutOf(container);
    layout->setSpacing(1);
    layout->setContentsMargins(5, 0, 5, 0);
    if (policies.isEmpty()) {
        layout->addWidget(new QLabel(tr("No Policies Available")));
        layout->addStretch();
        return;
    }
    // Policies in name order, so that a node's saved values come out the
    // same every time.
    for (QString const& name : policies.policies()) {
        auto* const policyBox = new PolicyCheckBox(doubledAmpersands(name), name, QString());
        policyBox->setObjectName(QStringLiteral("PolicyCheckBox") + encoded(name));
        addPolicyOpDetails(policyBox, name, QString(), QString(), QString());
        layout->addWidget(policyBox);
        connect(policyBox, &QCheckBox::clicked, policyBox, &PolicyCheckBox::propagateStateToChildren);
        connect(policyBox, qOverload<int>(&QCheckBox::stateChanged), this,
                &DataFlowAttributeArea::setTabHasCheckedIcon);
        for (OperationDetailsPtr const& op : policies.values(name)) {
            auto* const row = new QHBoxLayout;
            row->addSpacing(20);
            QString const key = name + op->msOperationNodeId;
            auto* const opBox = new PolicyCheckBox(op->msLabel, name, key, policyBox);
            policyBox->addLinkedButton(opBox);
            opBox->setObjectName(QStringLiteral("OperationCheckBox") + encoded(name) + op->msOperationNodeId);
            addPolicyOpDetails(opBox, name, op->msName, op->msOperationNodeId, key);
            row->addWidget(opBox);
            layout->addLayout(row);
            connect(opBox, &QCheckBox::clicked, opBox, &PolicyCheckBox::setParentState);
            connect(opBox, &PolicyCheckBox::setOperationTabState, this, &DataFlowAttributeArea::setOperationTabState);
            if (!operationScreen.isEmpty())
                loadMirrorOperationTab(operationScreen, name, op->msName, op->msOperationNodeId, op->msLabel, key);
            opBox->checkBoxClicked();
            connect(opBox, qOverload<int>(&QCheckBox::stateChanged), this, &DataFlowAttributeArea::attributesUpdated);
            connect(opBox, qOverload<int>(&QCheckBox::stateChanged), this,
                    &DataFlowAttributeArea::setTabHasCheckedIcon);
            connect(opBox, &QCheckBox::clicked, this, &DataFlowAttributeArea::changed);
        }
        layout->addSpacing(10);
    }
    layout->addStretch();
}

void DataFlowAttributeArea::loadMirrorOperationTab(QString const& screenFile, QString const& policyName,
                                                   QString const& operation, QString const& operationNodeId,
                                                   QString const& label, QString const& key)
{
    if (!QFileInfo(screenFile).isReadable()) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to open ui file" << screenFile);
        return;
    }
    int const index = addTab(doubledAmpersands(policyName) + QStringLiteral(": ") + doubledAmpersands(label), label,
                             QString(), false, false, false, key);
    setTabData(index, MIRROR_TO_MIRROR_DATA, Qt::UserRole);
    setTabData(index, policyName, POLICY_ROLE);
    setTabData(index, operationNodeId, OPERATION_NODE_ROLE);
    QFrame* const area = tabWorkingArea(index);
    if (area == nullptr)
        return;
    area->setObjectName(QStringLiteral("AttributeArea"));
    QWidget* const screen = loadConsoleForm(screenFile);
    if (screen == nullptr)
        return;
    screen->setObjectName(QStringLiteral("DynamicWidget"));
    for (QWidget* widget : screen->findChildren<QWidget*>()) {
        if (widget->objectName().isEmpty() || widget->objectName().startsWith(QLatin1String("qt_")))
            continue;
        widget->setObjectName(QStringLiteral("Policy") + widget->objectName() + encoded(policyName + operationNodeId));
        addPolicyOpDetails(widget, policyName, operation, operationNodeId, QString());
    }
    auto* const scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setWidget(screen);
    auto* const layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 10, 0);
    layout->addWidget(scroll);
    area->setLayout(layout);
    setUiValues(index);
    scroll->show();
}

void DataFlowAttributeArea::addPoliciesElsewhereTab(QStringList names)
{
    if (names.isEmpty())
        return;
    int const index =
        addTab(tr("Policies assigned elsewhere"), QString(), QString(), false, true, false, QString());
    QFrame* const area = tabWorkingArea(index);
    if (area == nullptr)
        return;
    area->setObjectName(QStringLiteral("AttributeArea"));
    auto* const frame = new QFrame;
    frame->setObjectName(QStringLiteral("DynamicWidget"));
    auto* const inner = new QVBoxLayout(frame);
    names.sort();
    for (QString const& name : std::as_const(names)) {
        auto* const box = new DisplayCheckBox(name);
        box->setChecked(true);
        inner->addWidget(box);
    }
    inner->addStretch();
    auto* const scroll = new QScrollArea;
    scroll->setWidget(frame);
    auto* const layout = new QVBoxLayout;
    layout->addWidget(scroll);
    area->setLayout(layout);
}

void DataFlowAttributeArea::setTabHasCheckedIcon()
{
    for (int index = 0; index < count(); ++index) {
        QFrame* const area = tabWorkingArea(index);
        bool checked = false;
        if (area != nullptr) {
            for (PolicyCheckBox const* box : area->findChildren<PolicyCheckBox*>())
                checked = checked || box->isChecked();
        }
        if (checked) {
            setTabBarIcon(index, moHasCheckedIcon);
            if (miFirstCheckedPage == -1)
                miFirstCheckedPage = index;
        } else {
            setTabBarIcon(index, QIcon());
        }
    }
}

void DataFlowAttributeArea::setOperationTabState(QString rsKeywork, bool bState)
{
    if (!rsKeywork.isEmpty())
        setTabsEnabled(rsKeywork, bState);
}

void DataFlowAttributeArea::displayPolicyDetails(QString rsPolicyName)
{
    auto* const viewer = findChild<QLabel*>(QStringLiteral("policyDetailViewer"));
    if (rsPolicyName.isEmpty() || viewer == nullptr)
        return;
    QString description = mtPolicyDescriptions.value(rsPolicyName);
    if (description.isEmpty())
        description = tr("No description available.");
    viewer->setText(tr("Policy %1 description:\n\n%2").arg(rsPolicyName, description));
}

void DataFlowAttributeArea::clearPolicyDetails()
{
    if (auto* const viewer = findChild<QLabel*>(QStringLiteral("policyDetailViewer")))
        viewer->clear();
}

void DataFlowAttributeArea::addUiValueList(QDomNode& parent, QString const& name, QString const& value,
                                           QStringList const& values, QString const& type, QWidget* widget, int index,
                                           QString const& fileName)
{
    if (parent.isNull() || name.isEmpty())
        return;
    auto const details = mtPolicyOpDetails.constFind(widget);
    if ((name.startsWith(QLatin1String("Policy")) || name.startsWith(QLatin1String("Operation"))) &&
        details != mtPolicyOpDetails.constEnd()) {
        addUiValueElement(parent, name, value, values, type, index, (*details)->msPolicyName, (*details)->msOperation,
                          (*details)->msOperationNodeId, fileName);
        return;
    }
    addUiValueElement(parent, name, value, values, type, index, QString(), QString(), QString(), fileName);
}
