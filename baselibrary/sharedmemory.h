#ifndef QUARN_SHAREDMEMORY_H
#define QUARN_SHAREDMEMORY_H

#include <QString>

#include <memory>

namespace Quarn {

class XmlList;

// The identity of a named shared-memory segment and of one window of it: what
// travels between processes (as a typed list) so that they can map the same
// bytes. Copies share one immutable Impl; setWindow gives this object a new
// one, so a copy never sees another copy's change. A valid id has size != 0,
// a non-empty name, windowOffset < size and windowOffset + windowSize <= size.
class SharedMemoryId {
public:
    SharedMemoryId();
    SharedMemoryId(QString const& name, unsigned size);
    // Reads the nested list stored under key in list; invalid unless it is a
    // well-formed id.
    SharedMemoryId(XmlList const& list, QString const& key);

    QString id() const;
    unsigned size() const;
    unsigned windowOffset() const;
    unsigned windowSize() const;
    // The whole segment, then the window when it fits; false (window = whole
    // segment) when it does not.
    bool setWindow(unsigned offset, unsigned length);
    XmlList toXml() const;

    explicit operator bool() const { return size() != 0; }

private:
    struct Impl {
        unsigned muiSize = 0;
        unsigned muiWindowOffset = 0;
        unsigned muiWindowSize = 0;
        QString msId;
    };
    std::shared_ptr<Impl const> mpoImpl;
};

// Creates and owns one shared-memory segment under a name unique to this
// process and unknown to others until it exists: prefix, blank-free, then a
// per-process counter and a random part, "_" before each. Copies share the
// segment; the last copy to go releases it. A provider never opens a segment
// it did not create: a name that exists already is tried again with another
// random part. The naming state (initialised flag, prefix, counter) is
// process-wide under one mutex.
class SharedMemoryProvider {
public:
    // Sets the name prefix from name (the process id when empty) the first
    // time it is called; later calls change nothing. Returns true.
    static bool initialize(QString const& name);

    SharedMemoryProvider();
    explicit SharedMemoryProvider(unsigned size);

    bool allocate(unsigned size);
    SharedMemoryId id() const;
    void release();

    explicit operator bool() const;

private:
    struct Impl;
    std::shared_ptr<Impl> mpoImpl;
};

class SharedMemory;

// One process's window on a segment named by a SharedMemoryId. Copies share
// it; every user of one segment in the process shares one mapped view, which
// is unmapped when the last of them lets go.
class SharedMemoryUser {
public:
    SharedMemoryUser();
    explicit SharedMemoryUser(SharedMemoryId const& id);

    unsigned char* address() const;
    unsigned size() const;

    explicit operator bool() const;

private:
    struct Impl {
        std::shared_ptr<SharedMemory> mpoMemory;
        unsigned muiSize = 0;
        unsigned char* mpucAddress = nullptr;
    };
    std::shared_ptr<Impl> mpoImpl;
};

// The process's mapped view of one whole segment. attach hands out shared
// pointers whose deleter unmaps the view; a process-wide cache (name to weak
// reference, under its own mutex) makes every attach of a live view share it.
// A failed attach gives the process's one empty view, which nothing unmaps.
class SharedMemory {
public:
    static std::shared_ptr<SharedMemory> attach(SharedMemoryId const& id, bool lock);

    unsigned char* base() const { return mpucBase; }
    unsigned size() const { return muiSize; }
    QString const& id() const { return msId; }
    bool isMapped() const { return miMapping >= 0; }
    bool locked() const { return mbLocked; }

    struct Deleter {
        void operator()(SharedMemory* memory) const;
    };

private:
    SharedMemory() = default;
    SharedMemory(SharedMemory const&) = delete;
    SharedMemory& operator=(SharedMemory const&) = delete;

    static SharedMemory* attachImpl(SharedMemoryId const& id);
    void detachImpl();

    unsigned char* mpucBase = nullptr;
    unsigned muiSize = 0;
    QString msId;
    int miMapping = -1;
    bool mbLocked = false;
};

} // namespace Quarn

#endif
