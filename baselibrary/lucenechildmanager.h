#ifndef QUARN_LUCENECHILDMANAGER_H
#define QUARN_LUCENECHILDMANAGER_H

#include "baselibrary/childmanager.h"

namespace Quarn {

// A child manager for components that keep search-index state. Before it
// reports frozen it commits that state through commitAll(); while a search
// server operation is in progress (processingLucene) it neither freezes nor
// runs the base state checks, but it still ends its loop once it is stopping
// with no children left. Used by one thread, like every child manager.
class LuceneChildManager : public ChildManager {
public:
    LuceneChildManager() : miProcessingLucene(0) {}

    // Counts operations in progress: true starts one, false ends one.
    void processingLucene(bool busy) { miProcessingLucene += busy ? 1 : -1; }
    bool processingLucene() const { return miProcessingLucene != 0; }
    bool stopping() const { return state() == CMStopping; }
    bool freezing() const { return state() == CMFreezing; }

    bool checkForFreeze() override;
    void checkState(bool& changed, MsgResult& result, Msg const& msg) override;

    // Writes every pending change to the component's search indexes.
    virtual bool commitAll() = 0;

private:
    int miProcessingLucene;
};

} // namespace Quarn

#endif
