// How long the rules compiler takes for a large system: 200 nodes in ten
// resource groups of twenty, 100 policies (ten per group), every node
// sending its policies continuously to the master's repository store. The
// console waits 60 seconds for the compiler's "RCFinished"; the compile must
// stay well inside that wait.
//
// The work is written into a home of its own under a temporary folder, and
// compiled in this process exactly as the program compiles it.

#include "rulesbuilder/compiler.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/xmllist.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

// NODES and POLICIES should stay multiples of GROUPS, since the shares per group come from integer
// division. With 205 nodes each group would still get 20, and nodes 200 to 204 would have profiles
// but belong to no group.
constexpr int NODES = 200;
constexpr int POLICIES = 100;
constexpr int GROUPS = 10;
// Used only for the printed figures; going over it does not change the exit code.
constexpr double CONSOLE_WAIT_SECONDS = 60.0;
// Names both the home's own profile and the repository destination in every data-flow section, so
// the two always agree.
QString const MASTER = QStringLiteral("master@bench-m");

// Replaces any earlier content and succeeds only if the whole text was accepted. An empty text
// counts as success, which the empty registry file relies on.
bool writeFile(QString const& path, QByteArray const& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

// Builds the binary form of a nested list: the machine's name and system details under "Machine",
// the authorisation and roles under "Quarn". The master and the nodes get the same shape and
// differ only in name.
QByteArray profile(QString const& name)
{
    Quarn::XmlList os;
    os.set(QStringLiteral("Type"), 3u, Quarn::XmlList::eSetModify);
    os.set(QStringLiteral("Version"), 0u, Quarn::XmlList::eSetModify);
    Quarn::XmlList machine;
    machine.set(QStringLiteral("Name"), name, Quarn::XmlList::eSetModify);
    machine.set(QStringLiteral("OsDetails"), os, Quarn::XmlList::eSetModify);
    Quarn::XmlList quarn;
    quarn.set(QStringLiteral("Authorized"), true, Quarn::XmlList::eSetModify);
    // Each role is a list of its own with "Allowed" set, so every machine of the system may take
    // any of the three.
    for (QString const& role : {QStringLiteral("Filter"), QStringLiteral("Mirror"), QStringLiteral("Repository")}) {
        Quarn::XmlList allowed;
        allowed.set(QStringLiteral("Allowed"), true, Quarn::XmlList::eSetModify);
        quarn.set(role, allowed, Quarn::XmlList::eSetModify);
    }
    Quarn::XmlList made;
    made.set(QStringLiteral("Machine"), machine, Quarn::XmlList::eSetModify);
    made.set(QStringLiteral("Quarn"), quarn, Quarn::XmlList::eSetModify);
    return made.toBinary();
}

// One argument fills both places, padded to three digits: node 7 becomes "node007@bench-007".
// Profile file names and group members both come from here, which is what ties a member to its
// profile.
QString nodeName(int node)
{
    return QStringLiteral("node%1@bench-%1").arg(node, 3, 10, QLatin1Char('0'));
}

// Policy 7 becomes "policy007". The result serves as file stem and as the policyname attribute in
// the data flow, so both must keep using this function.
QString policyName(int policy)
{
    return QStringLiteral("policy%1").arg(policy, 3, 10, QLatin1Char('0'));
}

// Gives each policy folders of its own: policy 7 covers /srv/area7 and /home/shared/area7, without
// padding. The character reference &#10; is a line break inside the attribute, so one value
// carries two entries. The elements under UiTranslation repeat the widget names above them and say
// how each value is used, paths as includes and file names as excludes; renaming a widget means
// changing both places.
QByteArray classification(int policy)
{
    return QStringLiteral(
               "<DataClassification><Node type=\"DataElement\" name=\"Folders\"><Id value=\"1\"/>"
               "<FilterType value=\"filesystem\"/><DetailsScreen><UiValues><Attributes>"
               "<pathIncludeTextEdit type=\"QTextEdit\" value=\"/srv/area%1&#10;/home/shared/area%1\"/>"
               "<filesExcludeTextEdit type=\"QTextEdit\" value=\"*.tmp&#10;*.bak\"/>"
               "</Attributes></UiValues></DetailsScreen><CompilerInfo><UiTranslation>"
               "<pathIncludeTextEdit value=\"Process Widgets Value\" param=\"path\" exclude=\"False\"/>"
               "<filesExcludeTextEdit value=\"Process Widgets Value\" param=\"filename\" exclude=\"True\"/>"
               "</UiTranslation></CompilerInfo></Node></DataClassification>")
        .arg(policy)
        .toUtf8();
}

// The same two linked operations serve every policy: continuous copying with id 1, and keeping
// five versions with id 2. The data flow refers to these ids as operationnodeid, so they must
// change together.
QByteArray operations()
{
    return QByteArrayLiteral(
        "<DataOperations>"
        "<Node type=\"DataOperation\" defaultname=\"Cdp\" name=\"Continuous\"><Id value=\"1\"/>"
        "<Connection direction=\"from\" type=\"AND\" id=\"2\"/><DetailsScreen><UiValues><Attributes>"
        "<titleLineEdit type=\"QLineEdit\" value=\"Every change\"/>"
        "<journaledRadio type=\"QRadioButton\" value=\"Checked\"/></Attributes></UiValues></DetailsScreen></Node>"
        "<Node type=\"DataOperation\" defaultname=\"Version\" name=\"Versions\"><Id value=\"2\"/>"
        "<Connection direction=\"to\" type=\"AND\" id=\"1\"/><DetailsScreen><UiValues><Attributes>"
        "<titleLineEdit type=\"QLineEdit\" value=\"Five versions\"/>"
        "<journaledRadio type=\"QRadioButton\" value=\"Checked\"/>"
        "<retVersionsRadio type=\"QRadioButton\" value=\"Checked\"/><retSpinBox type=\"QSpinBox\" value=\"5\"/>"
        "<RTODiskRadio type=\"QRadioButton\" value=\"Checked\"/></Attributes></UiValues></DetailsScreen></Node>"
        "</DataOperations>");
}

// The saved work and the profiles of the benchmark's system.
bool writeWork(QString const& home)
{
    QString const saves = home + QStringLiteral("/db/saves/ui");
    QString const profiles = home + QStringLiteral("/db/master/profiles");
    QString const config = home + QStringLiteral("/db/config");
    if (!QDir().mkpath(saves) || !QDir().mkpath(profiles) || !QDir().mkpath(config))
        return false;
    // From here on ok gathers the results. After the first failure the && chains skip the
    // remaining writes, and the false result makes main() stop before compiling.
    bool ok = writeFile(config + QStringLiteral("/profile.cfg"), profile(MASTER));
    for (int node = 0; node < NODES; ++node)
        ok = ok && writeFile(profiles + QLatin1Char('/') + nodeName(node) + QStringLiteral(".cfg"), profile(nodeName(node)));
    for (int policy = 0; policy < POLICIES; ++policy) {
        // Three files share the policy's stem: the .plc document points to the .cls and .opr files
        // by full path. The two-argument arg() fills both places in one pass, so a percent sign in
        // the folder's path cannot be mistaken for a placeholder.
        QString const name = policyName(policy);
        ok = ok && writeFile(saves + QLatin1Char('/') + name + QStringLiteral(".cls"), classification(policy)) &&
             writeFile(saves + QLatin1Char('/') + name + QStringLiteral(".opr"), operations()) &&
             writeFile(saves + QLatin1Char('/') + name + QStringLiteral(".plc"),
                       QStringLiteral("<PolicyDocument><Policy>"
                                      "<Classification><Details filename=\"%1/%2.cls\"/></Classification>"
                                      "<Operation><Details filename=\"%1/%2.opr\"/></Operation>"
                                      "</Policy></PolicyDocument>")
                           .arg(saves, name)
                           .toUtf8());
    }
    // One store description is shared by all groups; each data-flow section refers to it by this
    // file name.
    ok = ok && writeFile(saves + QStringLiteral("/history.sto"),
                         "<root><Store name=\"History\"><destinationPathLineEdit type=\"QLineEdit\" "
                         "value=\"historystore\"/></Store></root>");

    int const perGroup = NODES / GROUPS;
    int const policiesPerGroup = POLICIES / GROUPS;
    QString assignments = QStringLiteral("<PolicyAssignments>");
    QString flow = QStringLiteral("<DataFlow>");
    for (int group = 0; group < GROUPS; ++group) {
        QString const groupName = QStringLiteral("Group%1").arg(group);
        QString members;
        // Groups take consecutive, non-overlapping ranges: with 20 nodes per group, group 3 holds
        // nodes 60 to 79.
        for (int node = group * perGroup; node < (group + 1) * perGroup; ++node)
            members += QStringLiteral("<Node name=\"%1\" type=\"Node\"/>").arg(nodeName(node));
        ok = ok && writeFile(saves + QLatin1Char('/') + groupName + QStringLiteral(".res"),
                             QStringLiteral("<root><Group name=\"%1\">%2</Group></root>").arg(groupName, members).toUtf8());
        QString assigned;
        QString boxes;
        QString stored;
        // Policies are divided the same way: with ten per group, group 3 gets 30 to 39, and no
        // policy is assigned twice.
        for (int p = group * policiesPerGroup; p < (group + 1) * policiesPerGroup; ++p) {
            assigned += QStringLiteral("<Policy><Details filename=\"%1/%2.plc\"/></Policy>").arg(saves, policyName(p));
            boxes += QStringLiteral("<PolicyCheckBox%1 type=\"QCheckBox\" value=\"Checked\" policyname=\"%2\"/>")
                         .arg(p)
                         .arg(policyName(p));
            // Two boxes per policy, one for each operation id from operations(). The suffixes a
            // and b keep the element names apart: policy 7 gives OperationCheckBox7a for id 1 and
            // OperationCheckBox7b for id 2.
            stored += QStringLiteral("<OperationCheckBox%1a type=\"QCheckBox\" value=\"Checked\" policyname=\"%2\" "
                                     "operationnodeid=\"1\"/>"
                                     "<OperationCheckBox%1b type=\"QCheckBox\" value=\"Checked\" policyname=\"%2\" "
                                     "operationnodeid=\"2\"/>")
                          .arg(p)
                          .arg(policyName(p));
        }
        // Ids start at 1, so group 0 gets id 1 and group 9 gets id 10.
        assignments += QStringLiteral("<Node type=\"ResourceGroup\" name=\"%1\"><Id value=\"%2\"/>%3</Node>")
                           .arg(groupName)
                           .arg(group + 1)
                           .arg(assigned);
        // Each section is a chain of three nodes, from the group (1) through the mover (2) to the
        // repository (3), and every link is written at both of its ends. The ids repeat from
        // section to section; the section id tells them apart. The policy boxes go in at all three
        // stages, so each policy is ticked as assigned, routed and stored, and the store also gets
        // the operation boxes.
        flow += QStringLiteral(
                    "<Section id=\"%1\">"
                    "<Node type=\"ResourceGroup\" name=\"%1\"><Id value=\"1\"/><Connection direction=\"from\" id=\"2\"/>"
                    "<DetailsScreen><UiValues><Policiestoassignlocally>%2</Policiestoassignlocally></UiValues>"
                    "</DetailsScreen></Node>"
                    "<Node type=\"DataMover\" name=\"Continuous\"><Id value=\"2\"/>"
                    "<Connection direction=\"to\" id=\"1\"/><Connection direction=\"from\" id=\"3\"/>"
                    "<HasSchedule value=\"False\"/><DetailsScreen><UiValues><Policiestoroute>"
                    "<netCompressionCheckBox type=\"QCheckBox\" value=\"Checked\"/>%2</Policiestoroute></UiValues>"
                    "</DetailsScreen></Node>"
                    "<Node type=\"RepositoryDestination\" name=\"%3\"><Id value=\"3\"/>"
                    "<Connection direction=\"to\" id=\"2\"/><DetailsScreen><UiValues>"
                    "<Store1 name=\"History\" filename=\"history.sto\">%2%4</Store1></UiValues></DetailsScreen></Node>"
                    "</Section>")
                    .arg(groupName, boxes, MASTER, stored);
    }
    assignments += QStringLiteral("</PolicyAssignments>");
    flow += QStringLiteral("</DataFlow>");
    return ok && writeFile(saves + QStringLiteral("/policy-assignments.pla"), assignments.toUtf8()) &&
           writeFile(saves + QStringLiteral("/dataflow.dfl"), flow.toUtf8());
}

} // namespace

int main()
{
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    QString const home = dir.filePath(QStringLiteral("home"));
    QString const registry = dir.filePath(QStringLiteral("registry.cfg"));
    if (!writeWork(home) || !writeFile(registry, QByteArray()))
        return 1;
    // The environment has to point to the temporary home before FixedPath is initialised, so that
    // the compiler's paths, and masterRulesNew() below, lie inside it.
    qputenv("QUARN_HOME", QFile::encodeName(home));
    qputenv("QUARN_REGISTRY", QFile::encodeName(registry));
    Quarn::FixedPath::reset();
    if (!Quarn::FixedPath::initialize())
        return 1;

    // The compiler reports on the console streams; only the figures are
    // wanted here.
    std::fflush(stdout);
    std::fflush(stderr);
    // The copies keep the real streams reachable while descriptors 1 and 2 point elsewhere. The
    // flushes above must come first, or text still buffered would end up in the null device.
    int const savedOut = ::dup(STDOUT_FILENO);
    int const savedErr = ::dup(STDERR_FILENO);
    // Redirecting the descriptors rather than the stdio streams also catches output written past
    // stdio.
    int const null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    // Started only after the work is written and the streams are switched, so neither counts
    // towards the figure.
    QElapsedTimer timer;
    timer.start();
    bool ok = false;
    {
        // The inner scope ends the compiler's life before the timer is read, so the measured time
        // covers its construction and destruction as well as the compile.
        Compiler compiler(1);
        ok = compiler.compile();
    }
    // Nanoseconds to seconds: 1500000000 becomes 1.5.
    double const seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    // Flushed while the null device is still in place; otherwise the compiler's buffered text
    // would come out among the figures after the streams are restored.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut, STDOUT_FILENO);
    ::dup2(savedErr, STDERR_FILENO);
    ::close(null);
    ::close(savedOut);
    ::close(savedErr);

    // Counts the folders directly under the new rules folder, for the reader to compare with the
    // number of nodes; the count does not affect the exit code.
    int const folders = static_cast<int>(
        QDir(Quarn::FixedPath::masterRulesNew()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
    std::printf("rulesbuilder_bench: %d nodes, %d policies, compile %s, %d node folders\n", NODES, POLICIES,
                ok ? "succeeded" : "FAILED", folders);
    std::printf("compile seconds:        %.3f\n", seconds);
    std::printf("console wait seconds:   %.0f\n", CONSOLE_WAIT_SECONDS);
    // The share of the console's wait that the compile used: 3 seconds of 60 print as 0.0500.
    std::printf("ratio (compile/wait):   %.4f\n", seconds / CONSOLE_WAIT_SECONDS);
    // Only the compile's own result decides; a slow but successful run still returns 0, so the
    // time has to be judged from the printed figures.
    return ok ? 0 : 1;
}
