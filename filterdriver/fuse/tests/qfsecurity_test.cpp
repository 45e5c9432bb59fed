// Security descriptors of files as records carry them.

#include "filterdriver/fuse/qfsecurity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t get32(Bytes const& bytes, std::size_t at)
{
    return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
           std::uint32_t(bytes[at + 3]) << 24;
}

std::string sidText(Bytes const& bytes, std::size_t at)
{
    std::uint64_t authority = 0;
    for (std::size_t i = 2; i < 8; ++i)
        authority = authority << 8 | bytes[at + i];
    std::string text = "S-" + std::to_string(bytes[at]) + "-" + std::to_string(authority);
    for (std::size_t i = 0; i < bytes[at + 1]; ++i)
        text += "-" + std::to_string(get32(bytes, at + 8 + 4 * i));
    return text;
}

// The descriptor as lines: owner, group, then "mask sid" per allow entry.
std::vector<std::string> decode(Bytes const& descriptor)
{
    std::vector<std::string> lines;
    lines.push_back("owner " + sidText(descriptor, get32(descriptor, 4)));
    lines.push_back("group " + sidText(descriptor, get32(descriptor, 8)));
    std::size_t const dacl = get32(descriptor, 16);
    std::size_t const count = descriptor[dacl + 4] | descriptor[dacl + 5] << 8;
    std::size_t at = dacl + 8;
    for (std::size_t i = 0; i < count; ++i) {
        char mask[16];
        std::snprintf(mask, sizeof mask, "0x%x", get32(descriptor, at + 4));
        lines.push_back(std::string(mask) + " " + sidText(descriptor, at + 8));
        at += descriptor[at + 2] | descriptor[at + 3] << 8;
    }
    EXPECT_EQ(at, descriptor.size()) << "the ACL declares exactly what its entries take";
    return lines;
}

Bytes hex(std::string const& text)
{
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

} // namespace

TEST(QfSecurity, TheModeAloneGivesGroupEveryoneAndOwnerEntries)
{
    Bytes descriptor;
    QfSecurityDescriptorFrom(0, 0, 0640, {}, descriptor);
    EXPECT_EQ(descriptor, hex("01000480" "14000000" "24000000" "00000000" "34000000"
                              "0102000000000016" "01000000" "00000000"
                              "0102000000000016" "02000000" "00000000"
                              "02004c0003000000"
                              "00001800" "89001200" "0102000000000016" "02000000" "00000000"
                              "00001400" "00000000" "010100000000000100000000"
                              "00001800" "df011f00" "0102000000000016" "01000000" "00000000"));
}

TEST(QfSecurity, SetIdAndStickyBitsRideInTheResourceManagerControlByte)
{
    Bytes plain;
    QfSecurityDescriptorFrom(0, 0, 0640, {}, plain);
    struct {
        std::uint32_t mode;
        std::uint8_t byte;
    } const cases[] = {{04640, 4}, {02640, 2}, {01640, 1}, {07640, 7}};
    for (auto const& c : cases) {
        Bytes descriptor;
        QfSecurityDescriptorFrom(0, 0, c.mode, {}, descriptor);
        Bytes expected = plain;
        expected[1] = c.byte;
        expected[3] = 0xC0; // self-relative, resource-manager control valid
        EXPECT_EQ(descriptor, expected) << std::oct << c.mode;
    }
}

TEST(QfSecurity, AnAccessListAddsNamedEntriesLimitedByItsMask)
{
    std::vector<QfAclEntry> const acl = {
        {QfAclEntry::eUserObj, 7, 0}, {QfAclEntry::eUser, 6, 1001}, {QfAclEntry::eGroupObj, 5, 0},
        {QfAclEntry::eGroup, 7, 200}, {QfAclEntry::eMask, 5, 0},    {QfAclEntry::eOther, 0, 0},
    };
    Bytes descriptor;
    QfSecurityDescriptorFrom(1000, 100, 0750, acl, descriptor);
    EXPECT_EQ(decode(descriptor),
              (std::vector<std::string>{"owner S-1-22-1-1000", "group S-1-22-2-100", "0x1200a9 S-1-22-2-100",
                                        "0x1200a9 S-1-22-2-200", "0x0 S-1-1-0", "0x120089 S-1-22-1-1001",
                                        "0x1f01ff S-1-22-1-1000"}));
}

TEST(QfSecurity, TheKernelsAccessListAttributeIsReadAndCheckedFirst)
{
    Bytes const value = hex("02000000" "0100" "0600" "ffffffff" "0200" "0400" "e9030000" "2000" "0000" "ffffffff");
    std::vector<QfAclEntry> acl;
    ASSERT_TRUE(QfParseAclAttribute(value.data(), value.size(), acl));
    ASSERT_EQ(acl.size(), 3u);
    EXPECT_EQ(acl[1].muiTag, QfAclEntry::eUser);
    EXPECT_EQ(acl[1].muiPermissions, 4u);
    EXPECT_EQ(acl[1].muiId, 1001u);
    EXPECT_FALSE(QfParseAclAttribute(value.data(), value.size() - 1, acl)) << "a torn entry";
    Bytes wrongVersion = value;
    wrongVersion[0] = 1;
    EXPECT_FALSE(QfParseAclAttribute(wrongVersion.data(), wrongVersion.size(), acl));
    EXPECT_FALSE(QfParseAclAttribute(value.data(), 2, acl));
    EXPECT_FALSE(QfParseAclAttribute(nullptr, 0, acl));
}
