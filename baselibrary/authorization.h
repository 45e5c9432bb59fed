#ifndef QUARN_AUTHORIZATION_H
#define QUARN_AUTHORIZATION_H

#include <QByteArray>
#include <QString>

namespace Quarn {

class MachineName;

// The text from which the authorization bytes of a message or data buffer are
// made: UTF-8 of the text, "-" and a machine name. The empty text is the null
// authorization, whose bytes are always empty. Immutable after construction.
// The bytes are a secret: they are compared in constant time and never traced.
class Authorization {
public:
    Authorization() = default;
    explicit Authorization(QString const& text) : msText(text) {}
    Authorization(Authorization const& other) = default;
    Authorization& operator=(Authorization const& other) = default;
    ~Authorization() = default;

    QString const& text() const { return msText; }
    bool isNull() const { return msText.isEmpty(); }

    // The bytes for the machine `name`; empty when the text or the name is.
    QByteArray binary(QString const& name) const;
    QByteArray binary(MachineName const& machine) const;

    // Same length and same bytes; the time taken does not depend on where
    // the bytes differ.
    static bool equal(QByteArray const& first, QByteArray const& second);

private:
    QString msText;
};

} // namespace Quarn

#endif
