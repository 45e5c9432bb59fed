#ifndef QUARN_LOGKEEPER_READER_H
#define QUARN_LOGKEEPER_READER_H

#include "baselibrary/buffer.h"
#include "baselibrary/childmanager.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/results.h"

#include <QString>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

// The log keeper's record of one viewer's read handler: who the viewer is,
// the cookie its messages carry, and whether its current filter is live.
//
// The read handler's thread writes the cookie and the live flag and the log
// keeper's thread reads the live flag; moMutex guards the requestor, the
// cookie and the live flag.
class Reader : public Quarn::ChildManager::Child {
public:
    Reader(QString const& name, Quarn::Msg const& request);
    ~Reader() override;

    Quarn::MsgAddress requestor() const;
    QString cookie() const;
    void setCookie(QString const& cookie);
    bool isLive() const;
    void setLive(bool live);

    // Sends to the viewer with that cookie, or the reader's own when empty.
    bool send(QString const& name, Quarn::XmlList const& body, QString const& cookie) const;
    // One page of results, or the live records, as raw data.
    bool postPage(boost::shared_ptr<Quarn::Buffer> const& page) const;
    bool postLive(Quarn::Results const& records) const;

private:
    bool sendRaw(QString const& name, boost::shared_ptr<Quarn::Buffer> const& data) const;

    mutable boost::mutex moMutex;
    Quarn::MsgAddress moRequestor;
    QString msCookie;
    bool mbLive;
};

#endif
