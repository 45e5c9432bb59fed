#ifndef FILTERDRIVER_FUSE_QFLIST_H
#define FILTERDRIVER_FUSE_QFLIST_H

#include <cstdint>
#include <new>
#include <utility>

void QfAllocationFailed();

// Node flags of a QfList.
enum QfListNodeFlagsE : unsigned {
    eQfNodeKeyed = 1,     // the key is a sequence number
    eQfNodeNoWaiter = 2   // nobody waits for this item
};

// The driver's one list type, in which its queues and tables are kept: a
// doubly linked list of nodes, each with a 64-bit key, flags and a payload,
// that counts its nodes and remembers the highest count it reached. A node
// that cannot be allocated is reported to QfAllocationFailed and the
// operation answers null. Not locked: each list's owner guards it.
template <typename T>
class QfList {
public:
    struct Node {
        std::uint64_t muiKey = 0;
        unsigned muiFlags = 0;
        T moPayload;
        Node* mpoNext = nullptr;
        Node* mpoPrevious = nullptr;
        QfList* mpoOwner = nullptr;
    };

    QfList() = default;
    QfList(QfList const&) = delete;
    QfList& operator=(QfList const&) = delete;
    ~QfList() { destroy([](T&, unsigned) {}); }

    unsigned count() const { return muiCount; }
    unsigned highestCount() const { return muiHighestCount; }
    bool isEmpty() const { return mpoFirst == nullptr; }
    Node* first() const { return mpoFirst; }
    Node* last() const { return mpoLast; }

    Node* append(T payload, std::uint64_t key = 0, unsigned flags = 0)
    {
        return insertAfter(mpoLast, std::move(payload), key, flags);
    }

    Node* insertHead(T payload, std::uint64_t key = 0, unsigned flags = 0)
    {
        return insertBefore(mpoFirst, std::move(payload), key, flags);
    }

    // With a null position the node goes to the head.
    Node* insertBefore(Node* position, T payload, std::uint64_t key = 0, unsigned flags = 0)
    {
        Node* node = makeNode(std::move(payload), key, flags);
        if (node == nullptr)
            return nullptr;
        if (position == nullptr)
            position = mpoFirst;
        node->mpoNext = position;
        node->mpoPrevious = position == nullptr ? nullptr : position->mpoPrevious;
        link(node);
        return node;
    }

    // With a null position the node goes to the tail.
    Node* insertAfter(Node* position, T payload, std::uint64_t key = 0, unsigned flags = 0)
    {
        Node* node = makeNode(std::move(payload), key, flags);
        if (node == nullptr)
            return nullptr;
        if (position == nullptr)
            position = mpoLast;
        node->mpoPrevious = position;
        node->mpoNext = position == nullptr ? nullptr : position->mpoNext;
        link(node);
        return node;
    }

    // Takes the first node off; false when the list is empty.
    bool removeFirst(T& payload, std::uint64_t* key = nullptr, unsigned* flags = nullptr)
    {
        if (mpoFirst == nullptr)
            return false;
        if (key != nullptr)
            *key = mpoFirst->muiKey;
        if (flags != nullptr)
            *flags = mpoFirst->muiFlags;
        payload = remove(mpoFirst);
        return true;
    }

    // Unlinks and frees a node of this list, handing back its payload.
    T remove(Node* node)
    {
        if (node->mpoPrevious != nullptr)
            node->mpoPrevious->mpoNext = node->mpoNext;
        else
            mpoFirst = node->mpoNext;
        if (node->mpoNext != nullptr)
            node->mpoNext->mpoPrevious = node->mpoPrevious;
        else
            mpoLast = node->mpoPrevious;
        --muiCount;
        T payload = std::move(node->moPayload);
        delete node;
        return payload;
    }

    // Removes every node, handing each payload and the node's flags to
    // callback first.
    template <typename Callback>
    void destroy(Callback callback)
    {
        while (mpoFirst != nullptr) {
            unsigned const flags = mpoFirst->muiFlags;
            T payload = remove(mpoFirst);
            callback(payload, flags);
        }
    }

private:
    Node* makeNode(T payload, std::uint64_t key, unsigned flags)
    {
        Node* node = new (std::nothrow) Node;
        if (node == nullptr) {
            QfAllocationFailed();
            return nullptr;
        }
        node->muiKey = key;
        node->muiFlags = flags;
        node->moPayload = std::move(payload);
        node->mpoOwner = this;
        return node;
    }

    // The node's neighbours are set; they learn of it here.
    void link(Node* node)
    {
        if (node->mpoPrevious != nullptr)
            node->mpoPrevious->mpoNext = node;
        else
            mpoFirst = node;
        if (node->mpoNext != nullptr)
            node->mpoNext->mpoPrevious = node;
        else
            mpoLast = node;
        if (++muiCount > muiHighestCount)
            muiHighestCount = muiCount;
    }

    Node* mpoFirst = nullptr;
    Node* mpoLast = nullptr;
    unsigned muiCount = 0;
    unsigned muiHighestCount = 0;
};

#endif
