/*
 * Answers each lookup from the thread's Context if one is current and from a thread-local binding
 * otherwise. A context therefore hides a binding without erasing it.
 */
#include "baselibrary/threadendpoint.h"

#include "baselibrary/context.h"
#include "baselibrary/messaging.h"

#include <chrono>

namespace Quarn {

namespace {

struct Binding {
    // Zero means unbound, and isValid tests just this id, not the endpoint.
    unsigned int muiContextId = 0;
    boost::shared_ptr<Messaging> mpoEndpoint;
};

thread_local Binding tBinding;

} // namespace

void ThreadEndpoint::bind(unsigned int contextId, boost::shared_ptr<Messaging> const& endpoint)
{
    tBinding.muiContextId = contextId;
    tBinding.mpoEndpoint = endpoint;
}

void ThreadEndpoint::clear()
{
    // Drop the endpoint while the id is still bound, so that its release is
    // made by its owner.
    boost::shared_ptr<Messaging> endpoint;
    // The swap empties the binding first, so code that runs during the release no longer finds the
    // endpoint there.
    endpoint.swap(tBinding.mpoEndpoint);
    endpoint.reset();
    tBinding.muiContextId = 0;
}

unsigned int ThreadEndpoint::contextId()
{
    if (Context::current() != nullptr)
        return Context::id();
    return tBinding.muiContextId;
}

boost::shared_ptr<Messaging> ThreadEndpoint::endpoint()
{
    boost::shared_ptr<Messaging> endpoint =
        Context::current() != nullptr ? Context::messaging() : tBinding.mpoEndpoint;
    // Callers never get a null pointer, but two calls on an unbound thread return two different
    // objects.
    if (!endpoint)
        endpoint.reset(new Messaging());
    return endpoint;
}

bool ThreadEndpoint::isValid()
{
    if (Context::current() != nullptr)
        return Context::isValid();
    return tBinding.muiContextId != 0;
}

long long ThreadEndpoint::now()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace Quarn
