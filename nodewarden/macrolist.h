#ifndef NODEWARDEN_MACROLIST_H
#define NODEWARDEN_MACROLIST_H

#include <QList>
#include <QString>
#include <QStringList>

// One path macro of this node: a name and its values in file order. Values
// are never empty and carry no trailing '/'.
class Macro {
public:
    explicit Macro(QString const& name) : msName(name) {}

    QString const& name() const { return msName; }
    QStringList const& values() const { return mtValues; }
    // Appends a value without its trailing '/'; an empty value is refused.
    bool addValue(QString const& value);

private:
    QString msName;
    QStringList mtValues;
};

// The node's path macros: the definitions of "macros.cfg" followed by the
// built-in names (the suite's directories and "ENV_" variables). resolve()
// expands the first "$[" name "]" reference of a path into the paths it stands
// for on this node. Built once per use and not changed afterwards, so a const
// list may be read by any thread.
class MacroList {
public:
    // Reads "macros.cfg" of the configuration directory.
    MacroList();
    explicit MacroList(QString const& filePath);

    // The expansions of the text's first reference; empty when the text holds
    // no reference or its macro gives nothing.
    QStringList resolve(QString const& text) const;

    QString const& filePath() const { return msFilePath; }
    QList<Macro> const& macros() const { return mtMacros; }

private:
    void load();
    static QString builtIn(QString const& name, bool& known);

    QString msFilePath;
    QList<Macro> mtMacros;
};

#endif
