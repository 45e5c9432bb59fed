#ifndef REPLICATION_CATALOGSTORE_MDEVENT_H
#define REPLICATION_CATALOGSTORE_MDEVENT_H

#include "replication/common/alignedpackbuffer.h"
#include "replication/common/repmetadata.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>

#include <cstdint>

// One change event of a repository store as the catalogue reads it: a
// 96-byte header (type, store id, sequence, object handle, second handle,
// rule set, rule count), the rule ids, and a body by type, every value at its
// natural alignment from the start of the record.
//
// A record that fails a check makes an invalid event, never an exception;
// invalid is final. A decoded event reads the caller's bytes in place, so
// they must outlive it; a copied event owns a copy of them. Built once, then
// only read (the path setters and the version's new flag aside); one thread
// uses an event.
class MdEvent {
public:
    enum EventTypeE : int {
        eUnknown = 0,
        eVersion = 1,
        eSnapshot = 2,
        eNewFile = 4,
        eCopyFile = 8,
        eDeleteFile = 16,
        eRenameFile = 32,
        eSnapshotDeduped = 64,
        eVersionResync = 128,
        eVersionReleased = 256,
        eVersionDeduped = 512,
        eVersionWeak = 1024,
        eSnapshotUser = 2048,
        eDeleteStore = 4096,
        eSnapshotResync = 8192,
        eDeleteSnapshot = 16384
    };

    static constexpr unsigned HEADER_SIZE = 96;
    static constexpr unsigned HANDLE_SIZE = 32;

    MdEvent(char const* data, unsigned size);
    MdEvent(MdEvent const& other);
    MdEvent& operator=(MdEvent const& other);
    virtual ~MdEvent();

    virtual int eventType() const;
    virtual void display() const;

    bool isValid() const { return mpcHeader != nullptr; }
    std::uint32_t storeId() const;
    std::uint64_t sequence() const;
    std::uint32_t ruleSet() const;
    QList<std::uint32_t> const& rules() const;
    QString typeName() const;
    QString details() const;
    // The whole record the event was made from.
    QByteArray const& record() const { return mqData; }

    // The name of an event type; empty for a type not in the table.
    static QString typeName(int type);
    // The 32 bytes of the header's object and second handles (empty when
    // invalid).
    QByteArray objectHandle() const;
    QByteArray secondHandle() const;
    // Base64 text of handle bytes (empty for none).
    static QString handleText(QByteArray const& handle);
    // Traces a handle's words under a name (level 1).
    static void traceHandle(QString const& name, QByteArray const& handle);

protected:
    int headerType() const;
    void invalidate();
    // The reader over the record, positioned after the rule ids.
    AlignedUnpackBuffer& reader() { return moReader; }
    // Fixes the header and reader after the bytes changed owner.
    void attach();

private:
    void decode();

    QByteArray mqData;
    char const* mpcHeader;
    QList<std::uint32_t> mtRules;
    AlignedUnpackBuffer moReader;
    unsigned muiReadPosition;
};

using MdEventPtr = boost::shared_ptr<MdEvent>;

// The record, or an empty pointer when it is shorter than its header or its
// type makes no event. The event may be invalid: callers test isValid.
MdEventPtr makeEvent(char const* data, unsigned size);

// An event about one object of a store, with its path.
class ObjectEvent : public MdEvent {
public:
    ObjectEvent(char const* data, unsigned size);

    QString objId() const { return handleText(objectHandle()); }
    QString secondId() const { return handleText(secondHandle()); }
    // "/" and the directory's elements joined with "/".
    QString location() const;
    QString fullPath() const;
    QString const& fileName() const { return msFileName; }
    QStringList const& pathElements() const { return mtPathElements; }
    void setPath(QString const& path);
    void setPathElements(QStringList const& elements);

private:
    QStringList mtPathElements;
    QString msFileName;
};

// A file created, copied, renamed or deleted.
class FileEvent : public ObjectEvent {
public:
    FileEvent(char const* data, unsigned size);

    QByteArray const& directoryHandle() const { return mqDirectory; }

private:
    QByteArray mqDirectory;
};

// A new version of a file, with the repository's metadata record.
class VersionEvent : public ObjectEvent {
public:
    VersionEvent(char const* data, unsigned size);

    int eventType() const override;

    QString prevObjId() const { return handleText(prevHandle()); }
    QByteArray prevHandle() const;
    bool isSameObject() const { return objectHandle() == secondHandle(); }
    bool prevIsNull() const { return mbPrevIsNull; }
    QString const& user() const { return msUser; }
    QString const& process() const { return msProcess; }
    RepMetadata const& metadata() const { return moMetadata; }
    bool treatAsNew() const { return mbTreatAsNew; }
    void setTreatAsNew(bool treatAsNew) { mbTreatAsNew = treatAsNew; }

private:
    bool mbPrevIsNull;
    QString msUser;
    QString msProcess;
    bool mbTreatAsNew;
    RepMetadata moMetadata;
};

// A snapshot taken, deduplicated, asked for by a user or by a resync.
class SnapshotEvent : public MdEvent {
public:
    SnapshotEvent(char const* data, unsigned size);

    void display() const override;

    std::uint32_t policyId() const { return muiPolicyId; }
    std::uint32_t opId() const { return muiOpId; }
    bool resyncRequired() const { return mbResyncRequired; }
    std::uint32_t clientTime() const { return muiClientTime; }
    std::uint32_t instance() const { return muiInstance; }
    QString const& label() const { return msLabel; }

private:
    std::uint32_t muiPolicyId;
    std::uint32_t muiOpId;
    bool mbResyncRequired;
    std::uint32_t muiClientTime;
    std::uint32_t muiInstance;
    QString msLabel;
};

// A store deleted.
class DeleteStoreEvent : public MdEvent {
public:
    DeleteStoreEvent(char const* data, unsigned size) : MdEvent(data, size) {}
    void display() const override;
};

// A snapshot deleted.
class DeleteSnapshotEvent : public MdEvent {
public:
    DeleteSnapshotEvent(char const* data, unsigned size) : MdEvent(data, size) {}
    void display() const override;
};

#endif
