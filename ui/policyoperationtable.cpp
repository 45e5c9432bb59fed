/*
 * Adds, joins, counts and trims lists of operations kept under policy names, with the size
 * counting operations rather than names.
 */
#include "ui/policyoperationtable.h"

void PolicyOperationTable::insert(QString const& policy, OperationDetailsPtr const& operation)
{
    mtEntries[policy].append(operation);
}

// Lists are appended: a name with 2 operations here and 3 in other ends with 5.
void PolicyOperationTable::merge(PolicyOperationTable const& other)
{
    for (auto it = other.mtEntries.constBegin(); it != other.mtEntries.constEnd(); ++it)
        mtEntries[it.key()].append(it.value());
    prune();
}

int PolicyOperationTable::size() const
{
    int count = 0;
    for (auto const& list : mtEntries)
        count += int(list.size());
    return count;
}

void PolicyOperationTable::prune()
{
    for (auto it = mtEntries.begin(); it != mtEntries.end();) {
        if (it.value().isEmpty())
            it = mtEntries.erase(it);
        else
            ++it;
    }
}
