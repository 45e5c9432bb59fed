#ifndef QUARN_UI_DATAFLOWATTRIBUTEAREA_H
#define QUARN_UI_DATAFLOWATTRIBUTEAREA_H

#include "ui/attributearea.h"
#include "ui/policyoperationtable.h"

#include <QDomElement>
#include <QHash>
#include <QIcon>
#include <QMap>
#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>

class QAction;
class QMenu;
class QMouseEvent;

// The attribute panel of the data-flow page. A source, mover or far end of
// a symmetric mirror shows its node screen with one check box per policy
// (and, for the symmetric mirror, one box per operation and one page per
// operation, enabled while its box is checked); a repository or mirror
// destination shows one page per store or destination-path definition of
// the saves folder, each with a disabled preview of the definition; a
// foreign destination shows the one definition it names.
//
// Invariants: the three definition maps hold exactly what the saves folder
// held at the last loadStoreList, less the pending deletes, plus the pending
// saves (their ".tmp" copies) and what addedStore and deleteStore changed
// since. Pages are rebuilt by every load; mtPolicyOpDetails holds only the
// widgets of the current pages. miFirstCheckedPage is the first page with a
// checked policy box since the last load, -1 for none. The object names of
// the boxes are the keys of the saved values, so they never change form.
// GUI thread only.
class DataFlowAttributeArea : public AttributeArea {
    Q_OBJECT
public:
    // Page-data roles besides Qt::UserRole (the page's element name).
    static int const FILE_ROLE = Qt::UserRole + 1;
    static int const POLICY_ROLE = Qt::UserRole + 24;
    static int const OPERATION_NODE_ROLE = Qt::UserRole + 25;

    struct StoreEntry {
        QString msName;
        QDomElement moDefinition;
    };
    struct PolicyOpDetails {
        QString msPolicyName;
        QString msOperation;
        QString msOperationNodeId;
        QString msKey;
    };

    explicit DataFlowAttributeArea(MenuActionsList const& menus = MenuActionsList(), QWidget* parent = nullptr);

    void loadStoreList(QStringList const& pendingDeletes, QStringList const& pendingSaves);
    void addedStore(QString const& name, QString const& fileName, QDomElement const& values);
    QString currentTabFileName() const;
    // Asks, then forgets the current page's definition; false when a node
    // uses it or the administrator said no.
    bool deleteCurrentStore(QString const& nodeUsingStore);
    void addPolicyOpDetails(QObject* widget, QString const& policyName, QString const& operation,
                            QString const& operationNodeId, QString const& key);
    void setPolicyDescriptions(QHash<QString, QString> const& descriptions);
    using AttributeArea::setUiValues;
    void setUiValues(int iIndex);

    QMap<QString, StoreEntry> const& stores() const { return mtStores; }
    QMap<QString, StoreEntry> const& destinations() const { return mtDestinations; }
    QMap<QString, StoreEntry> const& foreigners() const { return mtForeigners; }
    QString const& selectedStore() const { return msSelectedStore; }
    int firstCheckedPage() const { return miFirstCheckedPage; }
    QIcon const& hasCheckedIcon() const { return moHasCheckedIcon; }
    QHash<QString, QAction*> const& menuActions() const { return mtMenuActions; }
    QMenu* repoTabMenu() const { return mpoRepoTabMenu; }
    QMenu* repoSpaceMenu() const { return mpoRepoSpaceMenu; }
    QMenu* mirrorTabMenu() const { return mpoMirrorTabMenu; }
    QMenu* mirrorSpaceMenu() const { return mpoMirrorSpaceMenu; }

Q_SIGNALS:
    void editAttributeTab(QString rsFileName);
    void policyAssignmentChanged();

public:
    using AttributeArea::load;

public Q_SLOTS:
    void load(QDomElement oNode, PolicyOperationTable oPolicyList, PolicyOperationTable oAllPolicies,
              QStringList oCompatibleOps, QStringList oPoliciesAssignedElseWhere, QString rsType, QString rsTabTitle);
    void load(QDomElement oNode, PolicyOperationTable oPolicyList, PolicyOperationTable oAllPolicies,
              QStringList oCompatibleOps, QStringList oPoliciesAssignedElseWhere, QString rsType);
    void loadDestinationTab(int iIndex, QString rsUiFileName, QString rsAttUiFileName, QDomElement oAttValues);
    void deleteStore(QString rsStoreName);
    void editCurrentTab();
    void setOperationTabState(QString rsKeywork, bool bState);
    void displayPolicyDetails(QString rsPolicyName);
    void clearPolicyDetails();
    void setTabHasCheckedIcon();

protected Q_SLOTS:
    QDomElement makeTabElement(int iIndex) override;
    void checkboxClicked(bool bChecked) override;

protected:
    void addUiValueList(QDomNode& parent, QString const& name, QString const& value, QStringList const& values,
                        QString const& type, QWidget* widget, int index, QString const& fileName) override;
    void mousePressEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

    // Runs a context menu at a global point; tests answer for it.
    virtual void runMenu(QMenu* menu, QPoint const& globalPoint);
    // The "Delete" question; true for Yes.
    virtual bool confirmDelete();

private:
    QMap<QString, StoreEntry>* mapFor(QString const& fileName);
    void loadSourcePolicies(QWidget* screen, PolicyOperationTable const& policies, QStringList const& elsewhere);
    void loadMoverPolicies(QWidget* screen, PolicyOperationTable const& policies);
    void loadPolicyList(PolicyOperationTable const& policies, QWidget* container, bool initiallyChecked);
    void loadDestinationPolicies(QWidget* screen, PolicyOperationTable const& policies, QString const& operationScreen);
    void loadMirrorOperationTab(QString const& screenFile, QString const& policyName, QString const& operation,
                                QString const& operationNodeId, QString const& label, QString const& key);
    void addPoliciesElsewhereTab(QStringList names);
    void finishPage(int index, QWidget* screen);

    QMap<QString, StoreEntry> mtStores;
    QMap<QString, StoreEntry> mtDestinations;
    QMap<QString, StoreEntry> mtForeigners;
    QString msSelectedStore;
    int miFirstCheckedPage = -1;
    PolicyOperationTable moPolicyList;
    QMenu* mpoMirrorTabMenu = nullptr;
    QMenu* mpoMirrorSpaceMenu = nullptr;
    QMenu* mpoRepoTabMenu = nullptr;
    QMenu* mpoRepoSpaceMenu = nullptr;
    QHash<QString, QAction*> mtMenuActions;
    QIcon moHasCheckedIcon;
    QHash<QObject*, boost::shared_ptr<PolicyOpDetails>> mtPolicyOpDetails;
    QHash<QString, QString> mtPolicyDescriptions;
};

#endif
