#ifndef QUARN_TEST_DATAMAKER_WEIGHTEDLIST_H
#define QUARN_TEST_DATAMAKER_WEIGHTEDLIST_H

#include "test/datamaker/randomsource.h"

#include <QList>

#include <cstdint>
#include <ostream>

namespace Quarn::DataMaker {

// Items with weights, from which random choices are drawn in proportion to
// the weights. Every item owns the range [start, start + weight) of the
// numbers 0 to total - 1: item 0 starts at 0 and each next item where the one
// before ends, so the total is the sum of the weights. Weights are taken as
// given; an item of weight 0 owns no number and is never drawn.
template <typename T>
class WeightedList {
public:
    struct RangeS {
        std::int32_t miWeight;
        std::int32_t miStart;
    };

    // Appends the item; its index.
    int add(T const& item, std::int32_t weight)
    {
        mtItems.append(item);
        mtRanges.append(RangeS{weight, miTotal});
        miTotal += weight;
        return static_cast<int>(mtItems.size()) - 1;
    }

    // Removes the item (an index outside the list is ignored) and lays the
    // ranges out again from 0.
    void remove(int index)
    {
        if (index < 0 || index >= mtItems.size())
            return;
        mtItems.removeAt(index);
        mtRanges.removeAt(index);
        miTotal = 0;
        for (RangeS& range : mtRanges) {
            range.miStart = miTotal;
            miTotal += range.miWeight;
        }
    }

    // The index of an item drawn by weight, or -1 (nothing to draw, or the
    // draw failed; the reason is written to `out`).
    int randomIndex(RandomSource& random, std::ostream& out) const
    {
        if (miTotal == 0)
            return -1;
        std::int64_t const r = random.generate(static_cast<std::uint32_t>(miTotal), out);
        if (r == -1) {
            out << "Random index failed" << std::endl;
            return -1;
        }
        int const index = indexFor(r);
        if (index >= 0)
            return index;
        out << "looked for weight " << r << " from total weight of " << miTotal << " from a list of "
            << mtItems.size() << " entries " << std::endl;
        return -1;
    }

    // The first item whose range holds r, or -1.
    int indexFor(std::int64_t r) const
    {
        for (int i = 0; i < mtRanges.size(); ++i) {
            RangeS const& range = mtRanges[i];
            if (range.miStart <= r && r < std::int64_t(range.miStart) + range.miWeight)
                return i;
        }
        return -1;
    }

    T& at(int index) { return mtItems[index]; }
    T const& at(int index) const { return mtItems[index]; }
    RangeS const& range(int index) const { return mtRanges[index]; }
    int count() const { return static_cast<int>(mtItems.size()); }
    std::int32_t total() const { return miTotal; }
    QList<T>& items() { return mtItems; }
    QList<T> const& items() const { return mtItems; }

private:
    QList<T> mtItems;
    QList<RangeS> mtRanges;
    std::int32_t miTotal = 0;
};

} // namespace Quarn::DataMaker

#endif
