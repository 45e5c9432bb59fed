#ifndef REPLICATION_COMMON_RESYNCREQUIREDBODY_H
#define REPLICATION_COMMON_RESYNCREQUIREDBODY_H

#include "baselibrary/xmllist.h"

#include <QList>
#include <QString>

// The body of "DistribResyncRequired": the policy ids a resynchronisation is
// limited to (none: every store), the source machine whose stores need it
// and the reason. Keeps the list form and its parsed fields in step: every
// change rebuilds the list.
class ResyncRequiredBody {
public:
    static inline QString const LIST = QStringLiteral("ResyncRequiredList");
    static inline QString const POLICY = QStringLiteral("ResyncRequiredPolicy");
    static inline QString const SOURCE = QStringLiteral("ResyncRequiredSource");
    static inline QString const REASON = QStringLiteral("ResyncRequiredReason");

    ResyncRequiredBody();
    explicit ResyncRequiredBody(Quarn::XmlList const& body);
    ResyncRequiredBody(QList<unsigned> const& policies, QString const& source, QString const& reason);

    // The list form: the policies only when there are some, the strings only
    // when not empty.
    void build();
    // Takes the other body's policies (each once) and, when this one has
    // none, its source and its reason.
    void merge(ResyncRequiredBody const& other);
    void merge(Quarn::XmlList const& other);

    Quarn::XmlList const& body() const { return moBody; }
    QList<unsigned> const& policies() const { return mtPolicies; }
    QString const& source() const { return msSource; }
    QString const& reason() const { return msReason; }

private:
    Quarn::XmlList moBody;
    QList<unsigned> mtPolicies;
    QString msSource;
    QString msReason;
};

#endif
