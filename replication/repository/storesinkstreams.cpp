/*
 * Reads the whole of a node's "Ea" stream into memory and passes stream renames on to the handle.
 * Both work only for a handle of kind eActive: for another kind the read gives an empty buffer,
 * while the rename reports success without doing anything.
 */
#include "replication/repository/store.h"

#include "replication/repository/activehandle.h"
#include "replication/repository/filenode.h"
#include "replication/repository/repositorytrace.h"
#include "replication/repository/sinkhandle.h"
#include "replication/repository/streamhandle.h"

namespace {

QString const EA = QStringLiteral("Ea");

} // namespace

Quarn::Buffer Store::readEas(SinkHandle* handle)
{
    Quarn::Buffer eas;
    if (handle == nullptr || handle->kind() != SinkHandle::eActive)
        return eas;
    std::shared_ptr<ActiveHandle> const object = handle->activeHandle();
    if (!object || !object->node() || !object->node()->exists(EA))
        return eas;
    // Opening a missing named stream would make it: asked only for one there.
    std::shared_ptr<ActiveStream> stream = object->openStream(EA, DoNotDedup, handle->link());
    if (!stream || !*stream)
        return eas;
    std::uint64_t const size = object->size(*stream);
    // Tested on the 64-bit size, before the narrowing casts below: a size of 0x100000010 would
    // otherwise be cut to 16 and pass for a short stream.
    if (size != 0 && size <= 0xFFFFFFF0u) {
        eas.size(static_cast<unsigned>(size));
        unsigned length = static_cast<unsigned>(size);
        if (object->read(*stream, 0, eas.data(), length))
            eas.size(length);
        else
            eas.size(0u);
    } else if (size != 0) {
        REPOSITORY_TRACE(TraceAlways, << "EA stream too long" << size);
    }
    object->closeStream(*stream);
    return eas;
}

bool Store::renameStream(SinkHandle* handle, QString const& newName)
{
    if (handle == nullptr)
        return false;
    // A null handle is a failure, but a handle of another kind is not.
    if (handle->kind() != SinkHandle::eActive)
        return true;
    return handle->renameStream(newName);
}
