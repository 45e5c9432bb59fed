/*
 * Decides which source rows are visible by combining up to three conditions, all of which must
 * hold. Each setter stores its condition and calls invalidateFilter(), which makes Qt run
 * filterAcceptsRow() again on the source rows.
 */
#include "ui/nodeproxymodel.h"

#include "ui/node.h"

#include "baselibrary/context.h"
#include "baselibrary/trace.h"

NodeProxyModel::NodeProxyModel()
    : mbAuthorisedOnly(false), mbFilterOnly(false),
      moOsRegExp(QRegularExpression::anchoredPattern(QStringLiteral(".*")))
{
    // These settings define how rows compare; Qt keeps the source order until sort() is called
    // with a column.
    setDynamicSortFilter(true);
    setSortCaseSensitivity(Qt::CaseInsensitive);
    setSortRole(Qt::UserRole);
}

void NodeProxyModel::setAuthorisedOnly(bool on)
{
    mbAuthorisedOnly = on;
    invalidateFilter();
}

void NodeProxyModel::setFilterOnly(bool on)
{
    mbFilterOnly = on;
    invalidateFilter();
}

void NodeProxyModel::setOsFilter(QString const& pattern)
{
    // Anchoring makes the pattern cover the whole name: "Win" does not accept "Windows", but
    // "Win.*" does. An invalid pattern matches nothing and hides every row.
    moOsRegExp.setPattern(QRegularExpression::anchoredPattern(pattern));
    invalidateFilter();
}

bool NodeProxyModel::filterAcceptsRow(int sourceRow, QModelIndex const& sourceParent) const
{
    if (!sourceModel())
        return false;
    QModelIndex const index = sourceModel()->index(sourceRow, 0, sourceParent);
    // The source model must store a Node pointer in its indexes, as NodeModel::index() does; the
    // cast cannot check this.
    auto const* const node = static_cast<Node const*>(index.internalPointer());
    if (!node)
        return false;
    bool accept = mbAuthorisedOnly ? node->isAuthorized() : true;
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Authorised:" << mbAuthorisedOnly << node->isAuthorized());
    // A machine without the capability stays only if it is the local one, and then still has to
    // meet the other conditions.
    if (mbFilterOnly && !node->hasFilter()) {
        bool const local = node->getName().fullName() == Quarn::Context::address().machine().fullName();
        accept = accept && local;
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Filter:" << node->hasFilter() << "Name:"
                                                      << node->getName().fullName() << local);
    }
    bool const osMatch = moOsRegExp.match(node->getOsName()).hasMatch();
    accept = accept && osMatch;
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "OS:" << node->getOsName() << moOsRegExp.pattern() << osMatch);
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Filtered:" << node->getName().fullName() << accept);
    return accept;
}
