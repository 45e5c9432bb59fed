/*
 * Joins the stored text and a machine name into UTF-8 bytes, and compares two such results.
 */
#include "baselibrary/authorization.h"

#include "baselibrary/machinename.h"

#include <openssl/crypto.h>

namespace Quarn {

QByteArray Authorization::binary(QString const& name) const
{
    if (msText.isEmpty() || name.isEmpty())
        return QByteArray();
    // Text "abc" and name "PC1" give the bytes abc-PC1.
    return (msText + QLatin1Char('-') + name).toUtf8();
}

QByteArray Authorization::binary(MachineName const& machine) const
{
    return binary(machine.fullName());
}

bool Authorization::equal(QByteArray const& first, QByteArray const& second)
{
    // CRYPTO_memcmp takes one length for both arrays, so unequal sizes must be turned away first.
    if (first.size() != second.size())
        return false;
    if (first.isEmpty())
        return true;
    return CRYPTO_memcmp(first.constData(), second.constData(), static_cast<size_t>(first.size())) == 0;
}

} // namespace Quarn
