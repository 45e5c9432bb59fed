#ifndef RESTORECLIENT_RESTOREACCEPTOR_TARGETPATH_H
#define RESTORECLIENT_RESTOREACCEPTOR_TARGETPATH_H

#include <QString>

// The source-side name one restored object is written under, and the
// differentiated names it takes in turn while the name is taken: the
// differentiator goes in front of the file name, after the last delimiter of
// the name as first chosen. At most MAX_DIFFERENTIATIONS names are made; the
// first name never changes.
class TargetPath {
public:
    static constexpr int MAX_DIFFERENTIATIONS = 10;

    TargetPath(QString const& path, QString const& differentiator, QString const& delimiter = QStringLiteral("/"));

    // The next differentiated name; false (the name unchanged) once ten
    // names were made.
    bool differentiate();

    // The current name, with the delimiter after it when asked.
    QString path(bool separator = false) const;
    QString const& firstPath() const { return msFirstPath; }
    QString const& differentiator() const { return msDifferentiator; }
    int count() const { return miCount; }

private:
    QString msDifferentiator;
    QString msDelimiter;
    QString msCurrentPath;
    QString msFirstPath;
    int miCount = 0;
    int miInsertionPoint = 0;
};

#endif
