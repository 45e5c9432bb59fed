#include "filterdriver/fuse/qfstatus.h"

#include <cerrno>

QfStatus QfStatusFromErrno(int error)
{
    switch (error) {
    case 0:
        return STATUS_SUCCESS;
    case ENOENT:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR:
        return STATUS_OBJECT_PATH_NOT_FOUND;
    case EEXIST:
        return STATUS_OBJECT_NAME_COLLISION;
    case EACCES:
    case EPERM:
    case EROFS:
        return STATUS_ACCESS_DENIED;
    case ENOMEM:
        return STATUS_INSUFFICIENT_RESOURCES;
    case ENOSPC:
    case EDQUOT:
        return STATUS_DISK_FULL;
    case ENAMETOOLONG:
    case EILSEQ:
        return STATUS_OBJECT_NAME_INVALID;
    case EINVAL:
    case EBADF:
        return STATUS_INVALID_PARAMETER;
    case ENOTEMPTY:
        return STATUS_DIRECTORY_NOT_EMPTY;
    case ELOOP:
        return STATUS_OBJECT_TYPE_MISMATCH;
    case EISDIR:
        return STATUS_OBJECT_TYPE_MISMATCH;
    case ENOTSUP:
        return STATUS_NOT_SUPPORTED;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}
