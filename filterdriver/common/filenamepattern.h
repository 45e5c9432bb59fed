#ifndef FILTERDRIVER_COMMON_FILENAMEPATTERN_H
#define FILTERDRIVER_COMMON_FILENAMEPATTERN_H

#include <QString>
#include <QStringList>
#include <QStringView>

// One file-name pattern of a rules file, as the capture daemon reads it: no
// star (an exact name), one star (prefix and suffix), or two stars with a dot
// between them (prefix, a middle that must line up on the name's last dot,
// and suffix). Split once when built so that matching allocates nothing.
//
// Invariant: mtParts holds no part (empty pattern: matches nothing), one part
// (exact name) or three parts (prefix, middle, suffix); miDotAnchor is the
// position of the last "." in the middle, -1 when there is none or no middle.
class FileNamePattern {
public:
    // The empty pattern.
    FileNamePattern();

    // Builds the pattern of text; false (and the empty pattern) for a star
    // the capture daemon cannot place: more than two stars, or two stars
    // without a "." between them.
    bool build(QString const& text);

    // Whether the text's stars are placed as the daemon can read them.
    static bool starsPlaceable(QStringView text);

    bool matchFile(QStringView name) const;

    bool hasPattern() const { return mbHasPattern; }
    QStringList const& parts() const { return mtParts; }
    int dotAnchor() const { return miDotAnchor; }
    QString const& text() const { return msText; }

private:
    bool mbHasPattern;
    QStringList mtParts;
    int miDotAnchor;
    QString msText;
};

#endif
