#ifndef TEST_SUPPORT_CATALOGPROXYWAIT_H
#define TEST_SUPPORT_CATALOGPROXYWAIT_H

// Waiting, in a context attached to a hub, until this machine's catalogue
// proxy answers: it runs and has its stores.

#include "baselibrary/context.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/xmllist.h"

// Asks the proxy for store 1 up to `tries` times, each answer awaited for a
// second; false when none came.
inline bool waitForCatalogProxy(int tries)
{
    Quarn::MsgAddress const proxy(Quarn::Context::machineName(), QStringLiteral("CatalogProxy"),
                                  QStringLiteral("CatalogStore"));
    for (int i = 0; i < tries; ++i) {
        Quarn::XmlList body;
        body.set(QStringLiteral("StoreId"), 1u, Quarn::XmlList::eSetModify);
        Quarn::Msg(proxy, QStringLiteral("CatalogProxyStoreReq"), body).send(true);
        if (Quarn::Msg::wait(QStringLiteral("CatalogProxyStoreReply"), 1).isValid())
            return true;
    }
    return false;
}

#endif
