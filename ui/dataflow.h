#ifndef QUARN_UI_DATAFLOW_H
#define QUARN_UI_DATAFLOW_H

#include "ui/horizontalscheduler.h"
#include "ui/loadandsave.h"
#include "ui/policyassignment.h"
#include "ui/policyoperationtable.h"

#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msg.h"

#include <QDomElement>
#include <QPointer>
#include <QStringList>

class DataFlowAttributeArea;
class DataFlowTab;
class DefineArea;
class DynamicPalette;
class QAction;
class QScrollArea;

// The data-flow page: the system's one data flow (SAVES/dataflow.dfl) on a
// sectioned canvas with one tab per section, the source, mover and
// destination palettes beside it, and the policy-assignment document
// (SAVES/policy-assignments.pla) kept in step with the sources' checked
// policies. Store definitions changed or deleted on the page wait in the
// pending lists until the next successful save; a pending save's new
// content waits in its ".tmp" copy. Each tab's data is its section's id.
// The working files are never left missing: a revert keeps what it
// replaced until the distributed copies are in place, and puts it back
// when a step fails. A save writes both files aside (".next"), then a
// synced commit marker naming the pair, then moves both into place: the
// flow and the assignments on disk always come from one save, as the
// page's start settles a pair a killed save left behind. GUI thread only.
class DataFlow : public LoadAndSave {
    Q_OBJECT
public:
    explicit DataFlow(QWidget* parent = nullptr);
    ~DataFlow() override;

    static QString workingFile();
    static QString assignmentFile();
    // Settles a save that was cut off: a pair whose commit marker was
    // written is moved into place, staged copies without one are dropped.
    // False when a staged file could not be moved; the marker then stays.
    static bool settlePendingSave();

    bool ensureDataFlowFile();
    bool saveCurrentCopies();
    bool revertToDistributed();
    void loadPolicyAssignment();
    void addSectionTabs(QStringList const& ids);
    void setReadOnly(bool bReadOnly);
    QString currentSectionId() const;
    QStringList sectionIds() const;
    void storeSelectedAttributes();
    void startPolicyFlowPreview();
    void stopPolicyFlowPreview();

    // The palettes from the node manager's node lists and the saves
    // folder's node groups; the replies arrive at handleDestinationNodes.
    void refresh();
    void refreshPalette();
    Quarn::MsgResult handleDestinationNodes(Quarn::Msg const& msg);
    // Fills the palette of a reply's cookie from its body; false for a
    // cookie that is not one of the page's requests.
    bool applyNodeReply(QString const& cookie, Quarn::XmlList const& body);
    void loadGroupPaletteEntries();
    void createDefaultStoreFiles();
    // The policies' operations and descriptions from the policy files of
    // `directory`, handed to the canvas and the attribute panel.
    void loadPolicyOperations(QString const& directory);
    static QString const MIRROR_COOKIE;
    static QString const REPOSITORY_COOKIE;
    static QString const FILTER_COOKIE;

    DefineArea* canvas() const { return mpoCanvas; }
    DataFlowTab* sectionTabs() const { return mpoSectionTabs; }
    DynamicPalette* sourcePalette() const { return mpoSourcePalette; }
    DynamicPalette* moverPalette() const { return mpoMoverPalette; }
    DynamicPalette* destinationPalette() const { return mpoDestinationPalette; }
    PolicyAssignment const& policyAssignment() const { return moPolicyAssignment; }
    QStringList const& pendingStoreDeletes() const { return mtPendingStoreDeletes; }
    QStringList const& pendingStoreSaves() const { return mtPendingStoreSaves; }
    QStringList const& pendingScheduleDeletes() const { return mtPendingScheduleDeletes; }
    DataFlowAttributeArea* attributeArea() const { return mpoAttributeArea; }
    // The schedule editor of the scheduled mover shown; null when none is.
    HorizontalScheduler* bandwidthPage() const { return mpoScheduler.data(); }
    QAction* deleteStoreAction() const { return mpoDeleteStoreAction; }
    QAction* editStoreAction() const { return mpoEditStoreAction; }

Q_SIGNALS:
    void detailsScreenWithPolicies(QDomElement oDetailsScreen, PolicyOperationTable qPolicyList,
                                   PolicyOperationTable oAllPolicies, QStringList oCompatibleOperations,
                                   QStringList oRemotePolicies, QString rsNodeType, QString rsTitle);
    void displayWidget(QWidget* poWidgetToDisplay, QString rsTabTitle, QDomElement oDetailsScreen);
    void stopAnimating();

public Q_SLOTS:
    void detailsScreen(QDomElement oDetailsScreen, QString rsDefaultTab, bool bHasSchedule);
    void saveSchedule(QDomElement qAttributes);
    void saveAllSchedules();
    void loadAllSchedules();
    void saveAssignment(QDomElement oSelectedNode);
    void savePolicyAssignment();
    void deleteNodeFromPolicyAssignment(QDomElement oDeletedNode, bool bDeletedLastNode);
    void showAttributeArea();
    void hideAttributeArea();
    void loadSize();
    void addSection(QString rsSectionId);
    void addSection() { addSection(QString()); }
    void deleteSection(int iIndex);
    void deleteSection() { deleteSection(-1); }
    void renameSection(int iIndex);
    void renameSection() { renameSection(-1); }
    void switchSection(int iIndex);
    void setDefaultTabName();
    bool loadDistributedFlow();
    bool loadWorkingFlow(bool bDiscardChanges);
    bool loadWorkingFlow() { return loadWorkingFlow(false); }
    void scheduleChanged();
    void addSchedule(int iMoverId);
    void deleteSchedule(QString rsFileName);
    bool save(bool bDontSaveAs, bool bForcedSave) override;
    bool save(bool bDontSaveAs) { return save(bDontSaveAs, true); }
    bool save() { return save(false, true); }
    void addedStore(QString rsName, QString rsFileName, QDomElement oUiValues);
    // Queues the store definition `rsFileName` (relative to the saves
    // folder) for deletion at the next save; false when a node of the
    // working or the distributed flow still uses it.
    bool deleteStore(QString rsFileName);
    // The "Delete" action of a store page: the panel checks and asks, then
    // the definition waits for the save as a pending delete.
    void deleteCurrentStore();
    void clearSelection();

protected:
    // Asks the input dialog's question; tests answer for it.
    virtual bool askSectionName(QString const& initial, QString& answer);
    QString savedGraphPath(QString const& file) const override;

private:
    void rebuildSectionTabs();
    void fillDestinations(Quarn::XmlList const& body, QString const& type, int order);
    void fillSources(Quarn::XmlList const& body);
    void commitPendingStores();
    // The schedule file a mover names, empty for none.
    QString scheduleFileOf(QDomElement const& node) const;

    PolicyAssignment moPolicyAssignment;
    TitledFrame* mpoSourceFrame = nullptr;
    TitledFrame* mpoMoverFrame = nullptr;
    TitledFrame* mpoDestinationFrame = nullptr;
    DynamicPalette* mpoSourcePalette = nullptr;
    DynamicPalette* mpoMoverPalette = nullptr;
    DynamicPalette* mpoDestinationPalette = nullptr;
    DefineArea* mpoCanvas = nullptr;
    QScrollArea* mpoScroll = nullptr;
    DataFlowAttributeArea* mpoAttributeArea = nullptr;
    // Goes with the attribute page that shows it, at the panel's next load.
    QPointer<HorizontalScheduler> mpoScheduler;
    QAction* mpoDeleteStoreAction = nullptr;
    QAction* mpoEditStoreAction = nullptr;
    QList<QAction*> mtEditActions;
    QAction* mpoAddTabAction = nullptr;
    QAction* mpoDeleteTabAction = nullptr;
    QAction* mpoRenameTabAction = nullptr;
    QAction* mpoShowDistributedAction = nullptr;
    QAction* mpoShowWorkingAction = nullptr;
    QAction* mpoDeleteNodeAction = nullptr;
    DataFlowTab* mpoSectionTabs = nullptr;
    QStringList mtPendingStoreDeletes;
    QStringList mtPendingStoreSaves;
    QStringList mtPendingScheduleDeletes;
    bool mbEditorReadOnly = false;
    // Set while a save writes the flow and the assignments aside, to be
    // committed as one pair.
    bool mbStagingSave = false;
    bool mbDestinationPaletteStale = false;
    bool mbSourcePaletteStale = false;
    Quarn::ManageMsgHandlers moMsgHandlers;
};

#endif
