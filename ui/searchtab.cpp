/*
 * Adapts the generic search tab to a search of catalogued file versions by supplying its field
 * list, models, sort proxy, first condition and texts. initialise() registers the fixed query
 * terms and only then runs the base class's set-up. The grouping check box drives both the tree's
 * expanders and the wording of the result count. The intensive-search box stays hidden until the
 * advanced options are toggled, and startSearch() writes its state into the request body.
 */
#include "ui/searchtab.h"

#include "ui/guisettings.h"
#include "ui/recoveryobject.h"
#include "ui/recoveryobjectmodel.h"
#include "ui/recoveryobjectmodelgrouped.h"
#include "ui/recoveryobjecttreeview.h"
#include "ui/restorefielddata.h"
#include "ui/stablesortproxymodel.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLayout>

#include <boost/make_shared.hpp>

SearchTab::SearchTab(QString const& sSearchName, bool autoStart)
    : BaseSearchTab(autoStart), msSearchName(sSearchName),
      mpoIntensiveSearch(new QCheckBox(tr("Perform intensive search")))
{
    mpoTreeView->setObjectName(QStringLiteral("SearchTree"));
    mpoIntensiveSearch->hide();
    mpoIntensiveSearch->setEnabled(false);
    mpoShowGrouped->setText(tr("Show version families"));
    // toggled reports changes only, so the starting look is set by a direct call. During
    // construction that call runs this class's version, while the signal connected below reaches a
    // subclass's override.
    decorateTreeView(false);
    connect(mpoShowGrouped, &QCheckBox::toggled, this, &SearchTab::decorateTreeView);
}

SearchTab::~SearchTab() = default;

void SearchTab::initialise()
{
    // The box was created without a parent; adding it to this layout makes the criteria box its
    // owner.
    mpoCriteriaBox->layout()->addWidget(mpoIntensiveSearch);
    QueryTerm types;
    types.luceneName = QStringLiteral("RecordType");
    types.dataType = eDataTypeString;
    types.comparator = eComparatorEqual;
    // One term carries the three record types as a list, instead of one term for each type.
    types.value = QVariantList{1u, 4u, 5u};
    addDefaultTerm(types);
    if (!GuiSettings::isMaster()) {
        QueryTerm machine;
        machine.luceneName = QStringLiteral("Machine");
        machine.dataType = eDataTypeMachine;
        machine.comparator = eComparatorEqual;
        machine.value = Quarn::Context::address().machine().fullName();
        addDefaultTerm(machine);
    }
    BaseSearchTab::initialise();
}

boost::shared_ptr<RestoreFieldData> SearchTab::createFieldData()
{
    return boost::make_shared<RestoreFieldData>(Quarn::FixedPath::config() + QStringLiteral("/backupsearchfields.cfg"));
}

boost::shared_ptr<RecoveryObjectModelGrouped> SearchTab::createGroupedModel()
{
    // The outer list holds a single entry made of two fields, family id and store id. The field
    // numbers come from mpoFieldData, so that must be set before this runs.
    return boost::make_shared<RecoveryObjectModelGrouped>(
        eVersion, eVersionGroup, QList<QList<int>>{{mpoFieldData->familyIdField(), mpoFieldData->storeIdField()}});
}

boost::shared_ptr<RecoveryObjectModel> SearchTab::createModel() { return boost::make_shared<RecoveryObjectModel>(); }

boost::shared_ptr<QSortFilterProxyModel> SearchTab::createProxyModel()
{
    auto const proxy = boost::make_shared<StableSortProxyModel>();
    // Ignoring case makes "Report" and "report" equal keys, and the stable proxy then keeps such
    // rows in source order.
    proxy->setSortCaseSensitivity(Qt::CaseInsensitive);
    return proxy;
}

// Together with the next two methods this gives the opening condition: the name field starts with
// the text passed to the constructor.
int SearchTab::defaultSearchField() { return mpoFieldData->nameField(); }

int SearchTab::defaultComparator() { return eComparatorStartsWith; }

QVariant SearchTab::defaultSearchValue() { return QVariant(msSearchName); }

// Search finds the versions the catalogue records: those of policies with a
// Version operation, each 5 seconds after a file's last write (the store
// parks a version that long), so a file deleted sooner has none. Snapshots
// hold the files that existed when they were taken.
QString SearchTab::nothingFoundText() const
{
    return noVersionsText();
}

QString SearchTab::noVersionsText()
{
    return tr("No file version matches. A store records a version of a file 5 seconds after its last write, for "
              "policies with a Version operation: a file deleted within 5 seconds of being written leaves no "
              "version. The files that existed when a snapshot was taken are on the Browse Backups and Snapshots "
              "tab.");
}

void SearchTab::startSearch(Quarn::XmlList& body)
{
    body.set(QStringLiteral("flags"), mpoIntensiveSearch->isChecked() ? 1u : 0u, Quarn::XmlList::eSetModify);
    BaseSearchTab::startSearch(body);
}

void SearchTab::toggleAdvanced()
{
    // isHidden() reads the box's own flag, so the toggle works even while the whole tab is not on
    // screen, where isVisible() would be false either way.
    mpoIntensiveSearch->setVisible(mpoIntensiveSearch->isHidden());
    BaseSearchTab::toggleAdvanced();
}

void SearchTab::updateResultCountLabel()
{
    if (!mpoShowGrouped->isChecked()) {
        BaseSearchTab::updateResultCountLabel();
        return;
    }
    // rowCount() without a parent counts top-level rows only: 3 families holding 10 versions are
    // reported as 3. A view without a model counts as 0.
    QAbstractItemModel const* const model = mpoTreeView->model();
    mpoResultsBox->setTitle(tr("%1 version families").arg(model != nullptr ? model->rowCount() : 0));
}

void SearchTab::decorateTreeView(bool on) { mpoTreeView->setRootIsDecorated(on); }
