#ifndef FILTERDRIVER_FUSE_QFPORT_H
#define FILTERDRIVER_FUSE_QFPORT_H

#include "filterdriver/fuse/qfstatus.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

// The daemon's communication ports: AF_UNIX SOCK_SEQPACKET sockets in the
// port directory (<runtime>/capturefilter), one socket file per port named
// after the port without its leading "\". A client sends one request per
// message and receives at most one reply message for it. Only root, or a
// member of the suite's administrators' group, may connect; every other peer
// is closed at once.
//
// The command, logging and debug ports frame each message with the headers
// below. The request's last word, unused in the header's first form, holds
// the size of the buffer the sender reads the reply into (header included);
// 0 means that it wants no reply.

constexpr std::size_t QF_HEADER_SIZE = 24;

// Request header, little-endian.
struct QfMessageHeader {
    std::uint64_t muiSequence = 0;     // offset 0: acknowledged record, else echoed
    std::uint32_t muiCommand = 0;      // offset 8
    std::uint32_t muiWaitTime = 0;     // offset 12: milliseconds for the read commands, 0 = no limit
    std::uint32_t muiLength = 0;       // offset 16: data bytes behind the header
    std::uint32_t muiReplyLength = 0;  // offset 20: the sender's reply buffer
};

// Reply statuses (offset 12 of the reply header).
enum QfReplyStatusE : std::uint32_t {
    eQfReplyFailure = 0,
    eQfReplyTooSmall = 1,  // the length field gives the length needed
    eQfReplyTimeout = 2,
    eQfReplySuccess = 3
};

// What a command answers: the reply's sequence field, its data, and the data
// length, which exceeds the data held when only the length needed is known.
struct QfReply {
    std::uint64_t muiSequence = 0;
    std::vector<std::uint8_t> mtData;
    std::uint32_t muiLength = 0;
};

// The trace texts of one port for the common message rules, and the routine
// they are traced under.
struct QfPortTexts {
    char const* mszRoutine;
    char const* mszInvalidLength;
    char const* mszAccessFailure;
    char const* mszCommandFailed;  // "... Command %d. Status 0x%x", or null
    char const* mszInsufficientLength;
};

// Carries out one command: header, the data behind it (checked to lie within
// the message), and the room for reply data in the sender's buffer.
using QfPortCommand =
    std::function<QfStatus(QfMessageHeader const&, std::span<std::uint8_t const>, std::size_t, QfReply&)>;

// Reads a request header; false when the input is shorter than a header.
bool QfReadMessageHeader(std::span<std::uint8_t const> input, QfMessageHeader& header);
// The 24 reply-header bytes.
void QfWriteReplyHeader(std::uint64_t sequence, std::uint32_t command, std::uint32_t status, std::uint32_t length,
                        std::uint8_t* out);

// The rules every message of a headed port follows: the header is checked,
// the command carried out, its status mapped to the reply status and the
// reply built into output (left empty when no reply is to be sent). Returns
// the callback's status.
QfStatus QfHandlePortMessage(QfPortTexts const& texts, std::vector<std::uint8_t> const& input,
                             QfPortCommand const& command, std::vector<std::uint8_t>& output);

class QfClientPort;
class QfServerPort;

// A port's callbacks. The connect callback may refuse the client with a
// failure status; the cookie it sets is handed to the others.
struct QfPortCallbacks {
    std::function<QfStatus(QfClientPort*, void**)> moConnect;
    std::function<void(void*)> moDisconnect;
    std::function<QfStatus(void*, std::vector<std::uint8_t> const&, std::vector<std::uint8_t>&)> moMessage;
    // Traced when a reply cannot be sent.
    char const* mszCopyFailure = "Failed to copy response";
    // The largest request taken; longer ones are dropped unanswered.
    std::size_t muiMaximumMessage = 65536 + QF_HEADER_SIZE;
    // Requests that may wait long (reads): they run beside the client's
    // thread, so that its other requests (acknowledgements) are served
    // meanwhile. One such request runs at a time per client.
    std::function<bool(std::vector<std::uint8_t> const&)> moRunsApart;
    // Called when the peer hung up while such a request waits, to end the
    // wait.
    std::function<void(void*)> moCancel;
    // The send buffer a client's socket gets (0: the system's default).
    std::size_t muiMaximumReply = 0;
};

// One connected client. Its messages are handled one at a time on a thread
// of its own.
class QfClientPort {
public:
    // True once the peer has hung up (a waiting command may give up).
    bool peerGone() const;
    unsigned peerUid() const { return muiUid; }
    unsigned peerPid() const { return muiPid; }

private:
    friend class QfServerPort;
    friend void QfCloseCommsPort(QfServerPort*&);
    int miSocket = -1;
    unsigned muiUid = 0;
    unsigned muiPid = 0;
};

// The port directory and the group admitted besides root, fixed before the
// first port is made. adminGroup is -1 when no group is admitted.
void QfSetPortDirectory(std::string const& directory, long long adminGroup);
std::string const& QfPortDirectory();
// Makes the port directory (0750, owned by root or the running user, group
// the administrators' group); refuses one that is writable by group or
// others or owned by another user.
QfStatus QfPreparePortDirectory();

// Creates a port (a name such as "\QFilterUserCommand") admitting at most
// maxConnections clients at a time.
QfStatus QfCreateUserCommsPort(std::string const& name, unsigned maxConnections, QfPortCallbacks const& callbacks,
                               QfServerPort*& port);
// Stops accepting, disconnects every client (its disconnect callback runs),
// removes the socket file and frees the port; null is left behind.
void QfCloseCommsPort(QfServerPort*& port);
// The socket file of a port.
std::string QfPortPath(std::string const& name);

#endif
