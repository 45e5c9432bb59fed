#ifndef QUARN_UI_TESTS_DISTRIBUTEDRULES_H
#define QUARN_UI_TESTS_DISTRIBUTEDRULES_H

// What a distribution left on a node: the rule sets its stand-in
// distributor was told to run, and the rules of one set as the user side
// reads them.

#include "filterdriver/common/filterrules.h"

#include <QByteArray>
#include <QList>
#include <QRegularExpression>
#include <QString>

#include <utility>

namespace DistributedRules {

// The ids of the rule sets a node's distributor was told to run, in order
// (0: none).
inline QList<unsigned> ruleSets(QString const& log)
{
    QList<unsigned> ids;
    for (QString const& line : log.split(QLatin1Char('\n'))) {
        int const at = line.indexOf(QStringLiteral("RulesSetId="));
        if (line.startsWith(QStringLiteral("got DistribNewRulesRequest ")) && at >= 0)
            ids.append(line.mid(at + 11).section(QLatin1Char(' '), 0, 0).toUInt());
    }
    return ids;
}

inline unsigned lastRuleSet(QString const& log)
{
    QList<unsigned> const ids = ruleSets(log);
    return ids.isEmpty() ? 0 : ids.last();
}

// The rule numbers a rules file gives a policy ("# Policy 'N' (a - b)").
inline std::pair<int, int> policyRules(QByteArray const& rules, QString const& policy)
{
    QRegularExpression const pattern(QStringLiteral("# Policy '%1' \\((\\d+) - (\\d+)\\)")
                                         .arg(QRegularExpression::escape(policy)));
    QRegularExpressionMatch const match = pattern.match(QString::fromUtf8(rules));
    return match.hasMatch() ? std::pair{match.captured(1).toInt(), match.captured(2).toInt()} : std::pair{-1, -1};
}

// Whether the user side's reader of a filter rules file puts a write of
// `file` in `folder` (ending in "/") into one of the rules of `range`.
inline bool writeMatches(QString const& rulesFile, std::pair<int, int> const& range, QString const& folder,
                         QString const& file)
{
    FilterRules filter(QLatin1Char('/'), {QStringLiteral("/")});
    if (!filter.load({}, {}, {}, rulesFile, 3))
        return false;
    QList<FilterRules::RuleMatch> matches;
    filter.matchingRules(matches, eOpWrite, folder, file, eFsFixedRW, QString(), 0, 0);
    for (FilterRules::RuleMatch const& match : matches) {
        if (match.miRuleId >= range.first && match.miRuleId <= range.second)
            return true;
    }
    return false;
}

} // namespace DistributedRules

#endif
