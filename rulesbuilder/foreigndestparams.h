#ifndef RULESBUILDER_FOREIGNDESTPARAMS_H
#define RULESBUILDER_FOREIGNDESTPARAMS_H

#include <QDomElement>
#include <QStringList>

class Compiler;

// The settings of a foreign destination (a storage service outside the
// suite) as the provider's form saved them: "Store=" + the store's name, then
// one "key=value" text per setting in form order. The replay rules split the
// texts into the stream's cloud settings.
//
// The form's confirmation of the password is never kept, and no value of an
// authorisation setting ("auth..." keys) is traced.
class ForeignDestParams {
public:
    ForeignDestParams();
    // Reads the definition's root element (may be null).
    ForeignDestParams(QDomElement const& element, Compiler* compiler);

    bool valid() const { return mbValid; }
    QStringList const& settings() const { return mtSettings; }

private:
    bool mbValid;
    QStringList mtSettings;
    Compiler* mpoCompiler;
};

#endif
