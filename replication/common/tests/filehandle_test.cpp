/*
 * Pins down the byte layout of a file handle, its base64 text form, what counts as the invalid
 * handle, and the byte order used when comparing.
 */
#include "replication/common/filehandle.h"

#include <QByteArray>

#include <gtest/gtest.h>

TEST(FileHandle, ThirtyTwoBytesAndTheirBase64)
{
    FileHandle handle(0x1122334455667788ull, 7, FileHandle::eSnapshot, 3);
    handle.uiStoreWord1 = 0xAABBCCDD;
    QByteArray const bytes = handle.toBytes();
    // Each number is laid out lowest byte first, so 0xAABBCCDD appears as ddccbbaa. The 32 bytes
    // make 11 base64 groups of 4 characters, hence the 44 below.
    EXPECT_EQ(bytes.toHex(),
              QByteArray("8877665544332211" "0700000000000000" "03000000" "03000000" "ddccbbaa" "00000000"));
    QString const text = handle.toString();
    EXPECT_EQ(text.size(), 44);
    EXPECT_EQ(text, QString::fromLatin1(bytes.toBase64()));
    EXPECT_EQ(FileHandle::fromString(text), handle);
    EXPECT_EQ(FileHandle::fromBytes(bytes), handle);
    EXPECT_FALSE(handle.isInvalid());
}

TEST(FileHandle, WhatDoesNotDecodeToThirtyTwoBytesIsTheInvalidHandle)
{
    EXPECT_TRUE(FileHandle::invalid().isInvalid());
    EXPECT_TRUE(FileHandle::fromString(QString::fromLatin1(QByteArray(31, 'x').toBase64())).isInvalid());
    EXPECT_TRUE(FileHandle::fromString(QString::fromLatin1(QByteArray(33, 'x').toBase64())).isInvalid());
    // This text has the right length, but a handle of 32 zero bytes is itself the invalid one.
    EXPECT_TRUE(FileHandle::fromString(QString::fromLatin1(QByteArray(32, 0).toBase64())).isInvalid());
    EXPECT_TRUE(FileHandle::fromString(QStringLiteral("not base64 at all!")).isInvalid());
    EXPECT_TRUE(FileHandle::fromString(QString()).isInvalid());
    EXPECT_TRUE(FileHandle::fromBytes(QByteArray(12, 'a')).isInvalid());
}

TEST(FileHandle, HandlesCompareAsBytesFirstByteFirst)
{
    FileHandle a(1, 1, FileHandle::eRaw, 0);
    FileHandle b = a;
    EXPECT_EQ(a.compare(b), 0);
    b.uiStoreWord2 = 1;
    EXPECT_EQ(a.compare(b), -1);
    EXPECT_EQ(b.compare(a), 1);
    EXPECT_TRUE(a < b);
    // The first byte outweighs every later one.
    FileHandle c(0x100, 0, 0, 0);
    // In bytes c starts 00 01 and d starts 01 00, so c sorts first although 0x100 is the larger
    // number.
    FileHandle d(0x01, 0, 0, 0);
    EXPECT_EQ(c.compare(d), -1);
}
