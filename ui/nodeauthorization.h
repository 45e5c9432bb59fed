#ifndef QUARN_UI_NODEAUTHORIZATION_H
#define QUARN_UI_NODEAUTHORIZATION_H

#include "ui/foreigner.h"
#include "ui/uipaths.h"

#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msg.h"

#include <QHash>
#include <QIcon>
#include <QSet>
#include <QWidget>

#include <boost/shared_ptr.hpp>

class DeletableTree;
class DisplayCheckBox;
class NodeList;
class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QStackedWidget;
class QTextEdit;
class QTimer;
class QTreeWidgetItem;

// The console's node authorization page on the master. It lists the
// machines the local node manager knows, unauthorized and authorized, beside
// the group tree and above an attribute panel of the selected entry. The
// page changes no membership itself: every change is a request to the local
// node manager, and entries move, appear or go only on its replies and
// posts. Replies and posts are taken only from this machine's node manager;
// any other sender is traced and its message passed on.
//
// A discovery watches the node list from its request on: the first node that
// was not listed before says the discovery succeeded, and when none comes
// within the discovery wait the administrator is told that no node answered
// (a node that refuses this master says why only on its own side).
//
// Everything runs on the GUI thread; handlers are called from the main
// window's dispatch of incoming messages.
class NodeAuthorization : public QWidget {
    Q_OBJECT
public:
    // The record of an agent node, from the node manager's node information.
    struct NodeAtt {
        QString msName;
        QString msShortName;
        QStringList mtAddresses;
        QString msOsDescription;
        bool mbAuthorized = false;
        bool mbUsedFilter = false;
        bool mbUsedMirror = false;
        bool mbUsedRepository = false;
        bool mbUsedBackup = false;
        bool mbCanFilter = false;
        bool mbCanMirror = false;
        bool mbCanRepository = false;
        bool mbCanBackup = false;
        bool mbCanDisasterRecovery = false;
        QString msVersion;
        QString msChassis;
        QString msOsLevel;
        QString msHubState;
    };
    // The record of an agentless node.
    struct ForeignerAtt {
        QString msName;
        QString msType;
        QString msDefinitionFile;
        bool mbAuthorized = false;
        bool mbUsedFilter = false;
        bool mbUsedMirror = false;
        bool mbUsedRepository = false;
        bool mbUsedBackup = false;
        bool mbCanFilter = false;
        bool mbCanMirror = false;
        bool mbCanRepository = false;
        bool mbCanBackup = false;
    };
    // A group's name and description.
    struct GroupAtt {
        QString msName;
        QString msDescription;
    };
    using GroupAttPointer = boost::shared_ptr<GroupAtt>;
    using NodeAttPointer = boost::shared_ptr<NodeAtt>;
    using ForeignerAttPointer = boost::shared_ptr<ForeignerAtt>;

    // Entry data roles.
    static constexpr int AUTHORIZED_ROLE = Qt::UserRole;
    static constexpr int FULL_NAME_ROLE = Qt::UserRole + 8;
    static constexpr int TYPE_TEXT_ROLE = Qt::UserRole + 13;
    static constexpr int MENU_ROLE = Qt::UserRole + 15;
    static constexpr int FOREIGNER_ROLE = Qt::UserRole + 20;
    // The icon file name of an agent entry, for the screens that check it.
    static constexpr int ICON_FILE_ROLE = Qt::UserRole + 1;

    // Group tree roles.
    static constexpr int DESCRIPTION_ROLE = Qt::UserRole + 6;
    static constexpr int GROUP_PATH_ROLE = Qt::UserRole + 14;

    static QString const COOKIE;

    explicit NodeAuthorization(QWidget* parent = nullptr);
    ~NodeAuthorization() override;

    void requestNodes();
    void setAwaitValidation();

    // The icon file and type text of an agent node's entry.
    static void nodeKind(NodeAtt const& node, QString const& masterName, QString& iconFile, QString& typeText);
    // Deletes a definition file that a message names, only when it is a bare
    // "*.for" name of a regular file directly in the saved-work folder.
    static bool deleteDefinitionFile(QString const& fileName);

    void recordNodeAtt(NodeAttPointer const& record);
    void recordForeignerAtt(ForeignerAttPointer const& record);
    NodeAttPointer findNodeAtt(QString const& name) const;
    ForeignerAttPointer findForeignerAtt(QString const& name) const;

    Quarn::MsgResult handleNodeInfo(Quarn::Msg const& message);
    Quarn::MsgResult handleNodeInfoChanged(Quarn::Msg const& message);
    Quarn::MsgResult handleAuthorizeReply(Quarn::Msg const& message);
    Quarn::MsgResult handleNodeRemoveReply(Quarn::Msg const& message);
    Quarn::MsgResult handleMasterName(Quarn::Msg const& message);
    Quarn::MsgResult handleAddAgentlessNodeReply(Quarn::Msg const& message);
    // Keeps the present text of an existing definition file before it is
    // edited, so that a refused update can put it back.
    void keepDefinitionCopy(QString const& fileName);

    void addNodeItem(NodeAttPointer const& record);
    void addForeignerItem(ForeignerAttPointer const& record, ForeignerPointer const& type);
    void removeNodeItem(QString const& name);
    void setGroupAtt(QString const& name, QString const& description);
    QString groupDescription(QString const& name, bool* found = nullptr) const;
    void loadGroupAttributes();
    void loadGroups();
    // Writes the group's file; on failure tells the user and answers false.
    bool saveGroup(QTreeWidgetItem* group);
    void showGroupAttributes(QString const& name);
    void showNodeAttributes(QString const& name);
    void showForeignerAttributes(QString const& name);
    void clearAttributes();

    // For the tests and the screens that look into the page.
    NodeList* unauthorizedList() const { return mpoUnauthList; }
    QListWidget* authorizedList() const { return mpoAuthList; }
    QPushButton* authorizeButton() const { return mpoAuthorizeButton; }
    QPushButton* deauthorizeButton() const { return mpoDeauthorizeButton; }
    QPushButton* discoverButton() const { return mpoDiscoverButton; }
    QLineEdit* discoverEdit() const { return mpoDiscoverEdit; }
    QLabel* discoverStatus() const { return mpoDiscoverStatus; }
    // How long a discovery waits for a new node (30 seconds); tests shorten it.
    static void setDiscoverWait(int milliseconds);
    QComboBox* foreignTypeBox() const { return mpoForeignTypes; }
    DeletableTree* groupTree() const { return mpoGroupTree; }
    QLineEdit* groupNameEdit() const { return mpoGroupNameEdit; }
    QLineEdit* groupDescriptionEdit() const { return mpoGroupDescriptionEdit; }
    QPushButton* createForeignButton() const { return mpoCreateForeignButton; }
    QPushButton* createGroupButton() const { return mpoCreateGroupButton; }
    QPushButton* addToGroupButton() const { return mpoAddToGroupButton; }
    QPushButton* removeFromGroupButton() const { return mpoRemoveFromGroupButton; }
    QStackedWidget* attributePanel() const { return mpoAttributes; }
    QString const& masterName() const { return msMasterName; }
    bool awaitValidation() const { return mbAwaitValidation; }
    int nodeAttIndex() const { return miNodeAttIndex; }
    int groupAttIndex() const { return miGroupAttIndex; }
    int multiSelectIndex() const { return miMultiSelectIndex; }
    int foreignerAttIndex() const { return miForeignerAttIndex; }
    QLabel* nodeValue(int field) const;
    QComboBox* addressBox() const { return mpoAddressBox; }
    QTextEdit* groupDescriptionEditor() const { return mpoGroupDescription; }
    QPushButton* saveDescriptionButton() const { return mpoSaveDescriptionButton; }
    bool descriptionChanged() const { return mbDescriptionChanged; }
    // Resets the process-wide flag so that the next requestNodes registers
    // again (tests that build several pages in one process).
    static void resetRegistration();

Q_SIGNALS:
    void groupsSaved();
    void nodeRemoved(QString name);

public Q_SLOTS:
    void activateAddButton();
    void activateRemoveButton();
    void moveNodesToAuth();
    void moveNodesToUnauth();
    void refresh();
    void setDiscoverButtonState();
    void discover();
    void removeNode();
    void setForeignNodeCreateState();
    void createForeignNode();
    void editNode();
    void currentGroupChanged(QTreeWidgetItem* poNew, QTreeWidgetItem* poOld);
    void saveGroupDescription(QTreeWidgetItem* group);
    void setNewGroupButtonState();
    void addGroup();
    void addNodesToGroup();
    void setAddToGroupButtonState();
    void setRemoveFromGroupButtonState();
    void removeSelectedNodeFromGroup();
    void displayAttributes(QTreeWidgetItem* poItem);
    void deleteSelectedGroups();
    void saveSelectedGroupDescription();
    void groupSelectionChanged();
    void groupDescriptionChanged();
    void authorizedNodeSelectionChanged();
    void unauthorizedNodeSelectionChanged();
    void checkFocusChanged(QWidget* old, QWidget* now);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void buildAttributePanel();
    void loadIcons();
    void handleMachine(Quarn::XmlList const& machine);
    void send(QString const& name, Quarn::XmlList const& body, QString const& cookie = QString()) const;
    QString nodeLine(QString const& text, QString const& fullName) const;
    void removeMembers(QString const& shortName, QString const& fullName);
    bool fromNodeManager(Quarn::Msg const& message, char const* what) const;
    // Runs the node-definition dialog; true when a definition was written.
    bool runDefinitionDialog(ForeignerPointer const& type, QString& name, QString& fileName, QString const& title,
                             QString const& existingFile);
    void sendAgentlessNode(QString const& name, QString const& fileName);
    // Ends a discovery under way when the node list now names a node it did
    // not name when the discovery was asked for.
    void checkDiscovery();
    void discoveryUnanswered();
    QSet<QString> knownNodes() const;
    QIcon icon(QString const& file) const { return mtIcons.value(file); }

    QHash<QString, QIcon> mtIcons;
    int miNodeAttIndex = -1;
    int miGroupAttIndex = -1;
    int miMultiSelectIndex = -1;
    int miForeignerAttIndex = -1;
    QString msMasterName;
    QHash<QString, NodeAttPointer> mtNodeAtts;
    QHash<QString, ForeignerAttPointer> mtForeignerAtts;
    QHash<QString, GroupAttPointer> mtGroupAtts;
    // Definition files being updated, by bare file name, with their text
    // before the update.
    QHash<QString, QByteArray> mtDefinitionCopies;
    bool mbDescriptionChanged = false;
    bool mbAwaitValidation = false;

    QAction* mpoRemoveAction = nullptr;
    QAction* mpoEditAction = nullptr;
    QAction* mpoDeleteAction = nullptr;
    MenuActionsList mtMenus;
    NodeList* mpoUnauthList = nullptr;
    QListWidget* mpoAuthList = nullptr;
    QPushButton* mpoAuthorizeButton = nullptr;
    QPushButton* mpoDeauthorizeButton = nullptr;
    QPushButton* mpoAddToGroupButton = nullptr;
    QPushButton* mpoRemoveFromGroupButton = nullptr;
    DeletableTree* mpoGroupTree = nullptr;
    QLineEdit* mpoDiscoverEdit = nullptr;
    QPushButton* mpoDiscoverButton = nullptr;
    QLabel* mpoDiscoverStatus = nullptr;
    QTimer* mpoDiscoverTimer = nullptr;
    // The name or address being discovered (empty: no discovery under way)
    // and the nodes listed when it was asked for.
    QString msDiscovering;
    QSet<QString> mtKnownAtDiscovery;
    QComboBox* mpoForeignTypes = nullptr;
    QPushButton* mpoCreateForeignButton = nullptr;
    QLineEdit* mpoGroupNameEdit = nullptr;
    QLineEdit* mpoGroupDescriptionEdit = nullptr;
    QPushButton* mpoCreateGroupButton = nullptr;
    QStackedWidget* mpoAttributes = nullptr;
    // Node page: name, machine type, machine role, OS type, software version.
    QList<QLabel*> mtNodeValues;
    QComboBox* mpoAddressBox = nullptr;
    QList<DisplayCheckBox*> mtNodeChecks;
    // Agentless page: name, type.
    QList<QLabel*> mtForeignerValues;
    QList<DisplayCheckBox*> mtForeignerChecks;
    QLabel* mpoGroupName = nullptr;
    QTextEdit* mpoGroupDescription = nullptr;
    QPushButton* mpoSaveDescriptionButton = nullptr;
    Quarn::ManageMsgHandlers moHandlers;
};

#endif
