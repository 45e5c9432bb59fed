#ifndef REPLICATION_COMMON_SECURITYWINDOWS_H
#define REPLICATION_COMMON_SECURITYWINDOWS_H

#include "platform/accounts.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

// Security identifiers in their binary form (revision byte, sub-authority
// count, 48-bit big-endian authority, then 32-bit little-endian
// sub-authorities) and the account names they stand for on this machine.
// Linux accounts are the identifiers of the platform's account look-up
// (user uid U is S-1-22-1-U, group gid G is S-1-22-2-G).

// The largest identifier: 15 sub-authorities.
constexpr int SID_BUFFER_SIZE = 68;

// The well-known identifiers the helpers make.
enum WellKnownSidE : int { eWinWorldSid = 1, eWinLocalSystemSid = 22, eWinBuiltinAdministratorsSid = 26 };

QByteArray sidToBinary(Quarn::Platform::SecurityId const& sid);
// Reads one identifier from the first length bytes of data; false for a
// null pointer, a revision other than 1, more than 15 sub-authorities or a
// length that does not hold the whole identifier. used receives its length.
bool sidFromBinary(void const* data, int length, Quarn::Platform::SecurityId& sid, int& used);

// The "S-1-..." form of a binary identifier; "S-?" for a null pointer, a
// length of 0 or bytes that are no identifier.
QString sidToString(void const* sid, int length);

// What a SID look-up leaves: whether it succeeded, a name, and the
// identifier in a buffer of SID_BUFFER_SIZE bytes. The buffer is never
// written past: a longer identifier is refused.
class SidRecord {
public:
    bool valid() const { return mbValid; }
    // The identifier and its length when valid; null and 0 otherwise.
    void const* sid() const { return mbValid ? matSid : nullptr; }
    std::uint32_t length() const { return mbValid ? muiSidLength : 0; }

protected:
    SidRecord();

    bool mbValid;
    QString msName;
    unsigned char matSid[SID_BUFFER_SIZE];
    std::uint32_t muiSidLength;
};

// The account name of an identifier: "\\domain\name" when the look-up gives
// a domain, the name alone when not, the "S-1-..." text when no account has
// the identifier; invalid (empty name) when the bytes are no identifier.
class SidToAccount : public SidRecord {
public:
    SidToAccount();
    SidToAccount(void const* sid, int length);

    QString name() const { return mbValid ? msName : QString(); }
};

// The identifier of an account text: "name" (this machine),
// "\\machine\name", or "\\machine" alone, which stands for that machine's
// Administrators group (group true) or Local System account (group false).
// An empty text gives an invalid record.
class AccountToSid : public SidRecord {
public:
    AccountToSid(QString const& account, bool group);
    AccountToSid(WellKnownSidE type, void const* domainSid);

    QString const& account() const { return msName; }

private:
    bool lookup(bool group);
    bool store(Quarn::Platform::SecurityId const& sid);
};

// The allow masks of the three holders of a POSIX-style mode.
struct AccessMasksS {
    std::uint32_t muiOwner = 0;
    std::uint32_t muiGroup = 0;
    std::uint32_t muiEveryone = 0;
};

AccessMasksS modeToAccessMasks(std::uint32_t mode);

// A self-relative security descriptor for data written on someone's behalf:
// owner user, group and allow entries from mode for group, everyone and
// owner, in that order. Empty user or group leave that part out. False (and
// descriptor emptied) when a name does not resolve.
bool createSecurityOverrride(QByteArray& descriptor, QString const& user, QString const& group, std::uint32_t mode);

#endif
