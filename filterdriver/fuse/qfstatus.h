#ifndef FILTERDRIVER_FUSE_QFSTATUS_H
#define FILTERDRIVER_FUSE_QFSTATUS_H

#include <cstdint>

// Every routine of the capture daemon reports its outcome as a 32-bit status
// in the form the suite's user side reads from the driver: values below
// 0x80000000 are success (0 itself, or an informational value such as the
// time-out), the others failure.
using QfStatus = std::uint32_t;

constexpr QfStatus STATUS_SUCCESS = 0x00000000;
constexpr QfStatus STATUS_TIMEOUT = 0x00000102;
constexpr QfStatus STATUS_REPARSE = 0x00000104;
constexpr QfStatus STATUS_BUFFER_OVERFLOW = 0x80000005;
constexpr QfStatus STATUS_DEVICE_BUSY = 0x80000011;
constexpr QfStatus STATUS_UNSUCCESSFUL = 0xC0000001;
constexpr QfStatus STATUS_NOT_IMPLEMENTED = 0xC0000002;
constexpr QfStatus STATUS_ACCESS_VIOLATION = 0xC0000005;
constexpr QfStatus STATUS_INVALID_PARAMETER = 0xC000000D;
constexpr QfStatus STATUS_ACCESS_DENIED = 0xC0000022;
constexpr QfStatus STATUS_BUFFER_TOO_SMALL = 0xC0000023;
constexpr QfStatus STATUS_OBJECT_TYPE_MISMATCH = 0xC0000024;
constexpr QfStatus STATUS_OBJECT_NAME_INVALID = 0xC0000033;
constexpr QfStatus STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
constexpr QfStatus STATUS_OBJECT_NAME_COLLISION = 0xC0000035;
constexpr QfStatus STATUS_OBJECT_PATH_NOT_FOUND = 0xC000003A;
// A text that is not well-formed UTF-8 or UTF-16.
constexpr QfStatus STATUS_ILLEGAL_TEXT = 0xC000003E;
// The data of an operation have not been set up.
constexpr QfStatus STATUS_DATA_ERROR = 0xC000003E;
constexpr QfStatus STATUS_NO_TOKEN = 0xC000007C;
constexpr QfStatus STATUS_INVALID_SID = 0xC0000078;
constexpr QfStatus STATUS_INSUFFICIENT_RESOURCES = 0xC000009A;
constexpr QfStatus STATUS_DISK_FULL = 0xC000007F;
constexpr QfStatus STATUS_NOT_SUPPORTED = 0xC00000BB;
constexpr QfStatus STATUS_INVALID_LEVEL = 0xC0000148;
// A rules or configuration file larger than the daemon reads.
constexpr QfStatus STATUS_FILE_TOO_LARGE = 0xC00000C1;
constexpr QfStatus STATUS_DIRECTORY_NOT_EMPTY = 0xC0000101;
constexpr QfStatus STATUS_FILE_DELETED = 0xC0000123;
constexpr QfStatus STATUS_NOT_A_DIRECTORY = 0xC0000103;
constexpr QfStatus STATUS_NOT_FOUND = 0xC0000225;
constexpr QfStatus STATUS_FLT_DO_NOT_ATTACH = 0xC01C000F;
constexpr QfStatus STATUS_UNRECOGNIZED_VOLUME = 0xC000014F;

constexpr bool QfSuccess(QfStatus status)
{
    return status < 0x80000000u;
}

// The status that stands for a system error number.
QfStatus QfStatusFromErrno(int error);

#endif
