#include "baselibrary/sharedmemory.h"

#include "baselibrary/context.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"
#include "platform/protectionapi.h"
#include "platform/sharedmemoryapi.h"

#include <QHash>

#include <mutex>

namespace Quarn {

namespace {

QString const OBJECT_NAME = QStringLiteral("SharedMemoryId");
QString const KEY_SIZE = QStringLiteral("Size");
QString const KEY_ID = QStringLiteral("Id");
QString const KEY_WINDOW_OFFSET = QStringLiteral("WindowOffset");
QString const KEY_WINDOW_SIZE = QStringLiteral("WindowSize");

// Names tried by one allocate before it gives up.
constexpr unsigned NAME_ATTEMPTS = 16;

bool windowFits(unsigned size, unsigned offset, unsigned length)
{
    return offset < size && static_cast<unsigned long long>(offset) + length <= size;
}

// Naming state of the providers of this process.
struct ProviderState {
    std::mutex moMutex;
    bool mbInitialized = false;
    QString msPrefix;
    unsigned muiCounter = 0;
};

ProviderState& providerState()
{
    static ProviderState state;
    return state;
}

// The views mapped by this process, by segment name. An entry's raw pointer
// tells the deleter whether the entry still stands for the object it frees.
struct CacheEntry {
    std::weak_ptr<SharedMemory> mpoView;
    SharedMemory const* mpoObject = nullptr;
};

struct ViewCache {
    std::mutex moMutex;
    QHash<QString, CacheEntry> mtViews;
};

ViewCache& viewCache()
{
    static ViewCache cache;
    return cache;
}

} // namespace

// ---------------------------------------------------------------- SharedMemoryId

SharedMemoryId::SharedMemoryId() : mpoImpl(std::make_shared<Impl const>()) {}

SharedMemoryId::SharedMemoryId(QString const& name, unsigned size)
{
    auto impl = std::make_shared<Impl>();
    if (size != 0 && !name.isEmpty()) {
        impl->muiSize = size;
        impl->muiWindowSize = size;
        impl->msId = name;
    }
    mpoImpl = impl;
}

SharedMemoryId::SharedMemoryId(XmlList const& list, QString const& key) : mpoImpl(std::make_shared<Impl const>())
{
    XmlList nested;
    if (!list.get(nested, key) || !nested.isObject(OBJECT_NAME))
        return;
    unsigned size = 0;
    QString name;
    if (!nested.get(size, KEY_SIZE) || size == 0 || !nested.get(name, KEY_ID) || name.isEmpty())
        return;
    unsigned offset = 0;
    unsigned length = size;
    if (!nested.get(offset, KEY_WINDOW_OFFSET))
        offset = 0;
    if (!nested.get(length, KEY_WINDOW_SIZE))
        length = size;
    if (!windowFits(size, offset, length))
        return;
    auto impl = std::make_shared<Impl>();
    impl->muiSize = size;
    impl->muiWindowOffset = offset;
    impl->muiWindowSize = length;
    impl->msId = name;
    mpoImpl = impl;
}

QString SharedMemoryId::id() const
{
    return mpoImpl->msId;
}

unsigned SharedMemoryId::size() const
{
    return mpoImpl->muiSize;
}

unsigned SharedMemoryId::windowOffset() const
{
    return mpoImpl->muiWindowOffset;
}

unsigned SharedMemoryId::windowSize() const
{
    return mpoImpl->muiWindowSize;
}

bool SharedMemoryId::setWindow(unsigned offset, unsigned length)
{
    auto impl = std::make_shared<Impl>();
    impl->muiSize = mpoImpl->muiSize;
    impl->muiWindowSize = mpoImpl->muiSize;
    impl->msId = mpoImpl->msId;
    bool const fits = windowFits(impl->muiSize, offset, length);
    if (fits) {
        impl->muiWindowOffset = offset;
        impl->muiWindowSize = length;
    }
    mpoImpl = impl;
    return fits;
}

XmlList SharedMemoryId::toXml() const
{
    XmlList list;
    if (size() == 0)
        return list;
    list.set(XmlList::KEYWORD_OBJECT_NAME, OBJECT_NAME, XmlList::eSetModify);
    list.set(KEY_SIZE, size(), XmlList::eSetModify);
    list.set(KEY_ID, id(), XmlList::eSetModify);
    if (windowOffset() != 0)
        list.set(KEY_WINDOW_OFFSET, windowOffset(), XmlList::eSetModify);
    if (windowSize() != size())
        list.set(KEY_WINDOW_SIZE, windowSize(), XmlList::eSetModify);
    return list;
}

// ---------------------------------------------------------- SharedMemoryProvider

struct SharedMemoryProvider::Impl {
    int miMapping = -1;
    SharedMemoryId moId;
    bool mbAllocated = false;

    void release()
    {
        if (miMapping < 0)
            return;
        Platform::releaseSharedMemory(moId.id(), miMapping);
        miMapping = -1;
        mbAllocated = false;
        moId = SharedMemoryId();
    }
    ~Impl() { release(); }
};

bool SharedMemoryProvider::initialize(QString const& name)
{
    QTRACE_IN(eTraceSharedMemory, << "IN:initialize" << name);
    ProviderState& state = providerState();
    bool initialized;
    {
        std::lock_guard<std::mutex> lock(state.moMutex);
        if (!state.mbInitialized) {
            QString const part = name.isEmpty() ? QString::number(Context::OSPid()) : name;
            state.msPrefix = Platform::sharedMemoryPrefix() + Platform::sharedMemoryName(part);
            state.mbInitialized = true;
        }
        initialized = state.mbInitialized;
    }
    QTRACE(eTraceSharedMemory, TraceVerbose, << "mbInitialized" << initialized);
    QTRACE_OUT(eTraceSharedMemory, << "OUT:initialize ," << initialized);
    return initialized;
}

SharedMemoryProvider::SharedMemoryProvider() : mpoImpl(std::make_shared<Impl>()) {}

SharedMemoryProvider::SharedMemoryProvider(unsigned size) : mpoImpl(std::make_shared<Impl>())
{
    allocate(size);
}

bool SharedMemoryProvider::allocate(unsigned size)
{
    QTRACE_IN(eTraceSharedMemory, << "IN:allocate" << size);
    initialize(QString());
    // A provider holds one segment: a second allocate replaces the first.
    mpoImpl->release();
    ProviderState& state = providerState();
    {
        std::lock_guard<std::mutex> lock(state.moMutex);
        if (!state.mbInitialized) {
            QTRACE(eTraceSharedMemory, TraceAlways, << "Shared memory has not been initialized");
            return false;
        }
        unsigned const counter = state.muiCounter++;
        Context::SecurityAttributes const* security = Context::security();
        unsigned const mode = security != nullptr ? security->muiMode : 0;
        // A random part no other user can guess makes the name the suite's
        // own; a name that is taken all the same is tried again with another.
        for (unsigned attempt = 0; attempt < NAME_ATTEMPTS && !mpoImpl->mbAllocated; ++attempt) {
            // Blanks are not allowed in segment names: the parts follow underscores.
            QString const name = state.msPrefix + QLatin1Char('_') + QString::number(counter) + QLatin1Char('_') +
                                 Platform::randomNamePart();
            int handle = -1;
            unsigned error = 0;
            Platform::SharedMemoryCreateE const created = Platform::createSharedMemory(name, size, mode, handle, error);
            if (created == Platform::eSharedMemoryCreated) {
                mpoImpl->miMapping = handle;
                mpoImpl->moId = SharedMemoryId(name, size);
                mpoImpl->mbAllocated = mpoImpl->moId.size() != 0;
                if (!mpoImpl->mbAllocated)
                    mpoImpl->release();
                break;
            }
            if (created == Platform::eSharedMemoryFailed) {
                QTRACE(eTraceSharedMemory, TraceAlways,
                       << "Failed to create" << size << "byte mapped file" << name << TraceErrorCode(error));
                break;
            }
            QTRACE(eTraceSharedMemory, TraceAlways, << "Mapping of " << name << "already exists");
        }
    }
    QTRACE_OUT(eTraceSharedMemory, << "OUT:allocate" << size << mpoImpl->mbAllocated);
    return mpoImpl->mbAllocated;
}

SharedMemoryId SharedMemoryProvider::id() const
{
    return mpoImpl->moId;
}

void SharedMemoryProvider::release()
{
    mpoImpl->release();
}

SharedMemoryProvider::operator bool() const
{
    return mpoImpl->mbAllocated;
}

// -------------------------------------------------------------- SharedMemoryUser

SharedMemoryUser::SharedMemoryUser() : mpoImpl(std::make_shared<Impl>())
{
    QTRACE(eTraceSharedMemory, TraceDebug, << "Construct a SharedMemoryUser::Impl");
}

SharedMemoryUser::SharedMemoryUser(SharedMemoryId const& id) : mpoImpl(std::make_shared<Impl>())
{
    QTRACE(eTraceSharedMemory, TraceDebug, << "Construct a SharedMemoryUser::Impl with an id");
    if (id && id.size() != 0) {
        QTRACE(eTraceSharedMemory, TraceDebug,
               << "Size" << id.size() << "WindowOffset" << id.windowOffset() << "WindowSize" << id.windowSize());
    }
    std::shared_ptr<SharedMemory> memory = SharedMemory::attach(id, false);
    if (!memory->isMapped()) {
        QTRACE(eTraceSharedMemory, TraceAlways, << "Failed to attach to shared memory");
        return;
    }
    mpoImpl->mpoMemory = memory;
    mpoImpl->muiSize = id.windowSize();
    mpoImpl->mpucAddress = memory->base() + id.windowOffset();
    QTRACE(eTraceSharedMemory, TraceDebug,
           << "Size" << mpoImpl->muiSize << "Address" << static_cast<void const*>(mpoImpl->mpucAddress) << "Memory"
           << static_cast<void const*>(memory->base()));
}

unsigned char* SharedMemoryUser::address() const
{
    return mpoImpl->mpucAddress;
}

unsigned SharedMemoryUser::size() const
{
    return mpoImpl->muiSize;
}

SharedMemoryUser::operator bool() const
{
    return mpoImpl->mpoMemory != nullptr && mpoImpl->mpoMemory->isMapped();
}

// ------------------------------------------------------------------ SharedMemory

std::shared_ptr<SharedMemory> SharedMemory::attach(SharedMemoryId const& id, bool lock)
{
    // The one empty view of the process; its deleter is never the view's.
    static std::shared_ptr<SharedMemory> const empty(new SharedMemory(), [](SharedMemory*) {});
    if (!id)
        return empty;

    ViewCache& cache = viewCache();
    std::lock_guard<std::mutex> guard(cache.moMutex);
    QString const name = id.id();
    std::shared_ptr<SharedMemory> result;
    auto found = cache.mtViews.find(name);
    if (found != cache.mtViews.end())
        result = found->mpoView.lock();
    if (result && result->size() < id.size()) {
        // A view of another (smaller) segment of the same name cannot serve
        // this id; map it afresh.
        result.reset();
    }
    if (!result) {
        SharedMemory* const memory = attachImpl(id);
        if (memory == nullptr)
            return empty;
        result = std::shared_ptr<SharedMemory>(memory, Deleter());
        cache.mtViews.insert(name, CacheEntry{result, memory});
    }
    if (lock && !result->mbLocked) {
        unsigned error = 0;
        if (Platform::lockMemory(result->mpucBase, result->muiSize, error))
            result->mbLocked = true;
        else
            QTRACE(eTraceSharedMemory, TraceNormal, << "Failed to lock" << name << TraceErrorCode(error));
    }
    return result;
}

SharedMemory* SharedMemory::attachImpl(SharedMemoryId const& id)
{
    QTRACE_IN(eTraceSharedMemory, << "IN:attachImpl" << id.id() << id.size());
    unsigned error = 0;
    int const handle = Platform::openSharedMemory(id.id(), id.size(), error);
    if (handle < 0) {
        QTRACE(eTraceSharedMemory, TraceAlways,
               << "Failed to open" << id.size() << "byte mapped file" << id.id() << TraceErrorCode(error));
        return nullptr;
    }
    unsigned char* const base = Platform::mapSharedMemory(handle, id.size(), error);
    if (base == nullptr) {
        QTRACE(eTraceSharedMemory, TraceAlways, << "Failed to map view of file" << id.id() << TraceErrorCode(error));
        Platform::closeSharedMemory(handle);
        return nullptr;
    }
    auto* const memory = new SharedMemory();
    memory->mpucBase = base;
    memory->muiSize = id.size();
    memory->msId = id.id();
    memory->miMapping = handle;
    memory->mbLocked = false;
    QTRACE_OUT(eTraceSharedMemory, << "OUT:attachImpl" << static_cast<void const*>(base));
    return memory;
}

void SharedMemory::detachImpl()
{
    QTRACE_IN(eTraceSharedMemory, << "IN:detachImpl" << msId);
    Platform::unmapSharedMemory(mpucBase, muiSize);
    Platform::closeSharedMemory(miMapping);
    mpucBase = nullptr;
    miMapping = -1;
    QTRACE_OUT(eTraceSharedMemory, << "OUT:detachImpl");
}

void SharedMemory::Deleter::operator()(SharedMemory* memory) const
{
    ViewCache& cache = viewCache();
    std::lock_guard<std::mutex> guard(cache.moMutex);
    if (memory->mbLocked) {
        unsigned error = 0;
        if (Platform::unlockMemory(memory->mpucBase, memory->muiSize, error))
            memory->mbLocked = false;
    }
    memory->detachImpl();
    auto found = cache.mtViews.find(memory->msId);
    if (found != cache.mtViews.end() && found->mpoObject == memory)
        cache.mtViews.erase(found);
    delete memory;
}

} // namespace Quarn
