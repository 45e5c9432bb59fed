#ifndef FILTERDRIVER_FUSE_QFCREATE_H
#define FILTERDRIVER_FUSE_QFCREATE_H

#include "filterdriver/fuse/qfcallbackdata.h"
#include "filterdriver/fuse/qfcontext.h"
#include "filterdriver/fuse/qfidentity.h"
#include "filterdriver/fuse/qfstatus.h"

#include <cstdint>
#include <string>

// Opens and creations: before the backing call each open or creation gets
// its context, and the rules say whether it, or what it implies (creating,
// truncating, the rights it asks for), is refused; a refused creation or
// truncation may instead be turned into an open that cannot do it. After
// the backing call the context is attached to the open.

// Dispositions: what an open does about an existing and a missing file.
enum QfDispositionE : std::uint32_t {
    eQfSupersede = 0,
    eQfOpenExisting = 1,  // O_TRUNC and O_CREAT clear
    eQfCreateNew = 2,     // O_CREAT | O_EXCL
    eQfOpenIf = 3,        // O_CREAT
    eQfOverwrite = 4,     // O_TRUNC
    eQfOverwriteIf = 5    // O_CREAT | O_TRUNC
};

// Outcomes of an open (QfCallbackData::muiInformation).
enum QfCreateInformationE : std::uint32_t {
    eQfFileSuperseded = 0,
    eQfFileOpened = 1,
    eQfFileCreated = 2,
    eQfFileOverwritten = 3,
    eQfFileExists = 4,
    eQfFileDoesNotExist = 5
};

// What a request asks of its file in the words a context keeps.
struct QfCreateParameters {
    std::uint32_t muiDesiredAccess = 0;
    std::uint32_t muiFileAttributes = 0;
    std::uint32_t muiCreateOptions = 0;
    std::uint32_t muiDisposition = eQfOpenExisting;
    std::uint32_t muiShareAccess = QF_FILE_SHARE_ALL;
};
QfCreateParameters QfCreateParametersOf(QfCallbackData const& data);
// The disposition of open flags, and the flags that carry a disposition
// (others of flags are kept).
QfDispositionE QfDispositionOfFlags(int flags);
int QfFlagsOfDisposition(QfDispositionE disposition, int flags);
bool QfDispositionMayCreate(std::uint32_t disposition);

// Pre-operation outcomes, for creations and every other request.
enum QfPreOpStatusE {
    eQfPreOpSuccessNoCallback,    // go on; nothing to do afterwards
    eQfPreOpSuccessWithCallback,  // go on; post-operation work afterwards
    eQfPreOpComplete              // answered here (data.miError): the backing call is not made
};

// Before the backing call of an open or creation (open, create, opendir,
// mkdir, symlink, mknod): the file is node, or the name data.mszName in
// data.mpoParent. With eQfPreOpSuccessWithCallback context is the open's
// context; a rewritten request has data.mbDirty set and its new flags in
// data.miFlags; a refusal answers eQfPreOpComplete with EACCES.
QfPreOpStatusE QFilterPreCreateCB(QfCallbackData& data, QfNode* node, QfContextPtr& context);
// After it: data.miError and data.muiInformation tell the outcome;
// fileObject is the open's handle (0 for a creation without an open). A
// blocked creation or truncation that failed becomes EACCES. The context
// stays with the caller.
void QFilterPostCreateCB(QfCallbackData& data, QfContextPtr& context, std::uint64_t fileObject);

// Whether the open must be refused (and rewrites what the rules allow to
// be turned into a harmless open).
bool QfCreateBlocked(QfStreamHandleContext& context, QfCallbackData& data);

// Creates of a name whose delete is in progress wait for it (at most a
// second): whether this one must, and the wait.
bool QfNeedToDelayFileCreate(QfStreamHandleContext& context);
void QfGWPauseCreatePreOpCB(QfStreamHandleContext& context);
// Puts a context whose file is being deleted on the delete-in-progress list
// when rules watch the delete; true when it was added or no rule watches.
bool QfRegisterDeleteInProgress(QfStreamHandleContext& context);

// The name services of context creation: the drive-form name and volume
// class of the request's file (node, or data.mszName in data.mpoParent);
// the originator's process name (its thread group's, lower case); the
// originator's user identifier and its groups' identifiers one after the
// other (primary group first).
QfStatus QFilterGetFileName(QfCallbackData& data, QfNode const* node, std::string& name, unsigned& fsType);
QfStatus QFilterGetProcessImageName(QfCallbackData& data, std::string& name);
QfStatus QfGetTokenSids(QfCallbackData& data, QfSidBuffer& userSids, QfSidBuffer& groupSids);

#endif
