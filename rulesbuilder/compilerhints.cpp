/*
 * Looks up advice for a compiler message by the number in the message's own text.
 * CompilerHints::forMessage cuts the number out with a regular expression, asks the table behind
 * hints() for it and returns the entry with an indent, or an empty string. Nothing is reported or
 * counted here. The table and the expression are local statics, built on first use and constant
 * from then on, so calls need no set-up and no order. Message and entry are tied by the number
 * alone, so renumbering a message means moving its entry too.
 */
#include "rulesbuilder/compilerhints.h"

#include <QHash>
#include <QRegularExpression>

namespace {

// The hints by message number.
QHash<int, QString> const& hints()
{
    // Built on the first call and shared by later ones; C++ guards the construction of a local
    // static, so two threads calling at once still get one table. The order of the entries plays
    // no part in the lookup, which is why 10103 can stand after 10152. Messages with one remedy
    // repeat its text under each number, as 10055 and 10117 do. 10104 and 10107 look alike but
    // differ: the first also admits a Destination element. A new key must lie between 10000 and
    // 19999, since forMessage extracts no other number.
    static QHash<int, QString> const HINTS{
        {10004, QStringLiteral("The policy's .cls needs a Node whose pathIncludeTextEdit names at least one folder "
                               "(docs/workfiles.md, \"Classification\").")},
        {10005, QStringLiteral("The policy's .opr needs at least one operation: a Node of type=\"DataOperation\" with "
                               "its defaultname and a titleLineEdit (docs/workfiles.md, \"Operations\").")},
        {10033, QStringLiteral("The Cdp, Version, Mirror and Backup operations of one .opr take the same "
                               "communication: give each the same of syncRadio and journaledRadio with "
                               "value=\"Checked\", or neither (asynchronous).")},
        {10038, QStringLiteral("Every operation of a .opr belongs to its one chain: link a new one to the last at "
                               "both ends, <Connection type=\"AND\" direction=\"from\" id=\"<new Id>\"/> in the last "
                               "and direction=\"to\" id=\"<last Id>\" in the new one (docs/workfiles.md, "
                               "\"Operations\").")},
        {10043, QStringLiteral("Tick a policy on the source in dataflow.dfl: <PolicyCheckBox<name> "
                               "type=\"QCheckBox\" value=\"Checked\" policyname=\"<name>\"/> in its UiValues.")},
        {10044, QStringLiteral("Link the mover from its source at both ends in dataflow.dfl: the source's "
                               "Connection direction=\"from\" id=\"<mover's Id>\", the mover's direction=\"to\" "
                               "id=\"<source's Id>\".")},
        {10045, QStringLiteral("Link the destination to its mover at both ends in dataflow.dfl: the mover's "
                               "<Connection type=\"Flow\" direction=\"from\" id=\"<destination's Id>\"/>, the "
                               "destination's direction=\"to\" id=\"<mover's Id>\" (docs/workfiles.md, "
                               "\"Data flow\").")},
        {10054, QStringLiteral("Give the mover a destination in dataflow.dfl, linked at both ends (docs/workfiles.md, "
                               "\"Data flow\").")},
        {10055, QStringLiteral("A policyname in dataflow.dfl names a policy file <name>.plc of the saves folder: "
                               "correct the name, or save the policy first.")},
        {10117, QStringLiteral("A policyname in dataflow.dfl names a policy file <name>.plc of the saves folder: "
                               "correct the name, or save the policy first.")},
        {10088, QStringLiteral("Give the mirror's .des its mirror point, a folder inside a protected tree of the "
                               "mirror node: <destinationPathLineEdit type=\"QLineEdit\" value=\"/...\"/> "
                               "(docs/workfiles.md, \"Mirror destination\").")},
        {10089, QStringLiteral("Give the mirror's .des its mirror point, a folder inside a protected tree of the "
                               "mirror node: <destinationPathLineEdit type=\"QLineEdit\" value=\"/...\"/> "
                               "(docs/workfiles.md, \"Mirror destination\").")},
        {10104, QStringLiteral("The data flow names a store whose definition is not there: its store element's "
                               "filename names a file of the saves folder, which holds a Store (repository) or "
                               "Destination (mirror) element whose name is the store element's name.")},
        {10105, QStringLiteral("SourcePathLineEdit of the .des is the source's protected folder, a Linux path from "
                               "\"/\" without \"//\", whose part of each path is left out below the mirror point; "
                               "leave it out to keep whole paths.")},
        {10106, QStringLiteral("The mirror point, destinationPathLineEdit of the .des, is a Linux path from \"/\" "
                               "without \"//\".")},
        {10107, QStringLiteral("The data flow names a store whose definition is not there: its store element's "
                               "filename names a file of the saves folder, which holds a Store element whose name is "
                               "the store element's name.")},
        {10108, QStringLiteral("Give the .sto its store's name in the repository: <destinationPathLineEdit "
                               "type=\"QLineEdit\" value=\"<store>\"/> (docs/workfiles.md, \"Repository store\").")},
        {10109, QStringLiteral("A store's name, destinationPathLineEdit of its .sto, holds no \"/\", \":\" or \"\\\": "
                               "give a plain name.")},
        {10123, QStringLiteral("Tick the operations the store takes in dataflow.dfl: <OperationCheckBox<policy><Id> "
                               "type=\"QCheckBox\" value=\"Checked\" policyname=\"<policy>\" operationnodeid=\"<Id>\"/>, "
                               "<Id> the operation's Id in the policy's .opr.")},
        {10135, QStringLiteral("Let the node capture: on that node, with its suite stopped, configset -a T, then start "
                               "it again.")},
        {10136, QStringLiteral("Let the node keep mirrors: on that node, with its suite stopped, configset -a M, then "
                               "start it again.")},
        {10137, QStringLiteral("Let the node keep mirrors: on that node, with its suite stopped, configset -a M, then "
                               "start it again.")},
        {10138, QStringLiteral("Let the node keep a repository: on that node, with its suite stopped, configset -a R, "
                               "then start it again.")},
        {10151, QStringLiteral("A mirror takes a policy's Mirror operation only: add to the policy's .opr a "
                               "DataOperation with defaultname=\"Mirror\", linked into its chain, and tick on the mirror "
                               "only its OperationCheckBox (docs/workfiles.md, \"Mirror destination\").")},
        {10152, QStringLiteral("A repository store takes a policy's Cdp, Version, Backup, Mirror and Index operations: "
                               "untick the others on the store in dataflow.dfl.")},
        {10103, QStringLiteral("pathIncludeTextEdit and pathExcludeTextEdit hold one folder a line, a Linux path from "
                               "\"/\"; in the .cls the line break between two folders is written &#10; "
                               "(docs/workfiles.md, \"Classification\").")},
        {10171, QStringLiteral("Each .sto gives its store's name in destinationPathLineEdit, and no two give the same, "
                               "on whichever nodes they are kept: give one of them another name (docs/workfiles.md, "
                               "\"Repository store\").")},
    };
    // The table lives until the program ends, so the reference outlasts the call and the hash is
    // not copied.
    return HINTS;
}

} // namespace

// "Error 10171: Repository store names ..." yields the digits "10171", then the key 10171, then
// its text behind two blanks. "Error 10006: ..." matches the pattern too but has no entry, and a
// text without such a prefix fails at the pattern; both give an empty string.
QString CompilerHints::forMessage(QString const& message)
{
    // Anchored at the start, so a number quoted further on is not picked up. The colon must follow
    // the fifth digit: "Error 9999: x" and "Error 100060: x" both fail. The leading word sits in a
    // non-capturing group, which makes the number capture 1. A message whose prefix departs from
    // this form loses its hint without any notice.
    static QRegularExpression const NUMBERED(QStringLiteral("^(?:Error|Warning) (1[0-9]{4}): "));
    QRegularExpressionMatch const match = NUMBERED.match(message);
    if (!match.hasMatch())
        return QString();
    // The conversion cannot fail or overflow, as the pattern admits 10000 to 19999 only. For a
    // missing key value() returns an empty string and adds nothing to the table.
    QString const hint = hints().value(match.captured(1).toInt());
    // The indent goes on after the test. Added without it, an unknown number would return two
    // blanks, and the caller could no longer recognise a missing hint by isEmpty().
    return hint.isEmpty() ? QString() : QStringLiteral("  ") + hint;
}
