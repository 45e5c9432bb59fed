#ifndef REPLICATION_CATALOGSTORE_WEBSERVICE_CLOUDLOCATION_H
#define REPLICATION_CATALOGSTORE_WEBSERVICE_CLOUDLOCATION_H

#include "baselibrary/xmllist.h"

#include <QString>

// Where a store's data lives, found in location maps by its key and carried
// in lists.
class Location {
public:
    virtual ~Location();
    virtual QString key() const = 0;
    virtual bool toXml(Quarn::XmlList& list) const = 0;
    virtual bool fromXml(Quarn::XmlList const& list) = 0;
};

// A cloud target: a cloud name and an application name. Two locations are
// equal when both names are equal ignoring case; their keys keep the case.
// A value: copied freely, no lock.
class CloudLocation : public Location {
public:
    CloudLocation() = default;
    CloudLocation(QString const& cloud, QString const& application);
    CloudLocation(CloudLocation const& other) = default;
    CloudLocation& operator=(CloudLocation const& other) = default;

    QString const& cloud() const { return msCloud; }
    QString const& application() const { return msApplication; }

    // The cloud name, "," and the application name.
    QString key() const override;
    // Sets "cloud" and "cloudApp"; true when both were set.
    bool toXml(Quarn::XmlList& list) const override;
    // Reads "cloud" and "cloudApp"; true only when both were found, and
    // the fields change only then.
    bool fromXml(Quarn::XmlList const& list) override;

    bool operator==(CloudLocation const& other) const;
    bool operator!=(CloudLocation const& other) const { return !(*this == other); }

private:
    QString msCloud;
    QString msApplication;
};

// Hashes alike what compares equal: the case-folded names.
std::size_t qHash(CloudLocation const& location, std::size_t seed = 0);

#endif
