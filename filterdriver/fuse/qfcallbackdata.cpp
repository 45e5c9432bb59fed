#include "filterdriver/fuse/qfcallbackdata.h"

QfCallbackData QfCallbackData::forRequest(fuse_req_t request, QfVolumeContext* volume, QfRequestE kind)
{
    QfCallbackData data;
    data.mpoRequest = request;
    data.mpoVolume = volume;
    data.meRequest = kind;
    if (request != nullptr) {
        fuse_ctx const* caller = fuse_req_ctx(request);
        data.muiUid = caller->uid;
        data.muiGid = caller->gid;
        data.miPid = caller->pid;
        data.muiUmask = caller->umask;
    }
    return data;
}

QfProcessIdentity const* QfReadOriginator(QfCallbackData& data)
{
    if (!data.mbOriginatorRead) {
        data.mbOriginatorRead = true;
        data.mpoOriginator = QfProcessCache::instance().identity(data.miPid, data.muiUid, data.muiGid);
    }
    return data.mpoOriginator.get();
}
