#ifndef QUARN_UI_SEARCHTAB_H
#define QUARN_UI_SEARCHTAB_H

#include "ui/basesearchtab.h"

#include <QString>

class QCheckBox;

// The restore utility's "Search" tab: searches the catalogue by the backup
// search fields, shows the versions found flat or grouped into version
// families, and restores the checked ones. Every search is limited to the
// version record types and, on a node that is not the master, to this
// node's own machine (a default term the window cannot widen).
class SearchTab : public BaseSearchTab {
    Q_OBJECT

public:
    SearchTab(QString const& sSearchName, bool autoStart);
    ~SearchTab() override;

    void initialise() override;

    QCheckBox* intensiveSearchBox() const { return mpoIntensiveSearch; }
    // What the tab says when a search finds nothing.
    static QString noVersionsText();
    QList<QueryTerm> const& defaultTerms() const { return moDefaultTerms; }

protected:
    boost::shared_ptr<RestoreFieldData> createFieldData() override;
    boost::shared_ptr<RecoveryObjectModelGrouped> createGroupedModel() override;
    boost::shared_ptr<RecoveryObjectModel> createModel() override;
    boost::shared_ptr<QSortFilterProxyModel> createProxyModel() override;
    int defaultSearchField() override;
    int defaultComparator() override;
    QVariant defaultSearchValue() override;
    QString nothingFoundText() const override;
    void startSearch(Quarn::XmlList& body) override;

protected Q_SLOTS:
    void toggleAdvanced() override;
    void updateResultCountLabel() override;
    virtual void decorateTreeView(bool on);

private:
    QString msSearchName;
    QCheckBox* mpoIntensiveSearch;
};

#endif
