#ifndef REPLICATION_CATALOGSTORE_STORE_REPOSITORYMESSAGES_H
#define REPLICATION_CATALOGSTORE_STORE_REPOSITORYMESSAGES_H

#include "baselibrary/datachannel.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/msgcondition.h"

#include <QByteArray>
#include <QString>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>

// The catalogue store's end of the repository message channel: a one-way
// file channel ("RepositoryMessages" in the catalogue-store directory) to the
// repository, which the repository asks for. Catalogue components hand their
// requests for the repository to the store in "MdsReposMsgMsg"; each goes on
// the channel as one buffer holding exactly its bytes, and the sender learns
// whether it was handed on.
//
// Only contexts of this machine are heard; the channel's set-up only from the
// repository's own context. A request is handed on only when it is one the
// repository carries out (release, store delete, snapshot update) and fits a
// buffer. A failed set-up is logged and the store goes on: the repository
// asks again.
//
// Everything runs on the store's main thread, one handler at a time.
class RepositoryMessages {
public:
    static inline QString const FILE_NAME = QStringLiteral("RepositoryMessages");
    static constexpr std::uint64_t CHANNEL_SIZE = 10485760;
    static constexpr unsigned BUFFER_SIZE = 32768;
    // The operation word and the object's handle.
    static constexpr unsigned MINIMUM_REQUEST = 36;
    static inline QString const REPOSITORY = QStringLiteral("Repository");

    using LogFunction = std::function<void(unsigned level, QString const& text)>;

    RepositoryMessages(boost::shared_ptr<Quarn::MsgCondition> const& condition, LogFunction const& log);

    Quarn::MsgResult handleRequestChannelReq(Quarn::Msg const& msg);
    Quarn::MsgResult handleRequestChannelComplete(Quarn::Msg const& msg);
    // `stopping`: the store is on its way out and hands nothing on.
    Quarn::MsgResult handleReposMsg(Quarn::Msg const& msg, bool stopping);

    // True for a request the repository carries out: operation 1, 3 or 4,
    // at least the operation and a handle, at most one buffer.
    static bool isRequest(QByteArray const& data);
    static bool fromThisMachine(Quarn::MsgAddress const& source);

private:
    bool fromRepository(Quarn::Msg const& msg) const;

    boost::shared_ptr<Quarn::MsgCondition> mpoCondition;
    LogFunction moLog;
    Quarn::Datachannel moChannel;
};

#endif
