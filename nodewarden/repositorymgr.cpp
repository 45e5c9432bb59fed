#include "nodewarden/repositorymgr.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"

RepositoryMgr::RepositoryMgr()
    : mbHasRepository(!Quarn::FixedPath::repository().isEmpty() && !Quarn::FixedPath::catalogStoreSaves().isEmpty()),
      mpoManager(nullptr)
{
}

void RepositoryMgr::setup(Quarn::ChildManager& manager)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN:setup");
    if (mbHasRepository)
        mpoManager = &manager;
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "OUT:setup");
}

void RepositoryMgr::stop()
{
    mpoManager = nullptr;
}

void RepositoryMgr::checkState(bool&, Quarn::MsgResult&, Quarn::Msg const&) {}
